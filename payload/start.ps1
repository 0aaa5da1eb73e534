param([string]$ConfigPath = (Join-Path $PSScriptRoot "settings.json"), [switch]$Initialize, [switch]$NoInitialize)
$ErrorActionPreference = "Stop"
