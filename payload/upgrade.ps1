param([string]$Server = "https://center.lumbra.dev", [string]$InstallDirectory = $PSScriptRoot, [switch]$CheckOnly, [switch]$Force)
$ErrorActionPreference = "Stop"
