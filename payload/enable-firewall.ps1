#Requires -RunAsAdministrator
$ErrorActionPreference = "Stop"
