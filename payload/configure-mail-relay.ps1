param([string]$ConfigPath = (Join-Path $PSScriptRoot "settings.json"), [string]$CentralApiKey = "", [string]$RelayUrl = "https://center.lumbra.dev/api/mail/send")
$ErrorActionPreference = "Stop"
