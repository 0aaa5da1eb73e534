#Requires -RunAsAdministrator
# Lets computers of the local subnet reach the Lumbra server of this folder
# on Private and Domain networks. Run it from an elevated PowerShell; it
# never runs by itself. Each run adds one more rule of the same name.
$ErrorActionPreference = "Stop"

$settings = Get-Content -LiteralPath (Join-Path $PSScriptRoot "settings.json") -Raw -Encoding UTF8 | ConvertFrom-Json

# The launcher's port rule: absent or blank means 80.
$port = [long]80
$member = $settings.PSObject.Properties["Port"]
if ($null -ne $member -and $null -ne $member.Value) {
    $text = ([string]$member.Value).Trim()
    if ($text.Length -gt 0 -and -not [long]::TryParse($text, [ref]$port)) {
        $port = [long]0
    }
}
if ($port -lt 1 -or $port -gt 65535) {
    throw "Invalid port."
}

$rule = @{
    DisplayName   = "Lumbra LAN TCP " + $port
    Direction     = "Inbound"
    Action        = "Allow"
    Protocol      = "TCP"
    LocalPort     = [string]$port
    Program       = (Join-Path $PSScriptRoot "lumbra-server.exe")
    Profile       = @("Private", "Domain")
    RemoteAddress = "LocalSubnet"
}
New-NetFirewallRule @rule | Out-Null

Write-Host ("Allowed local subnet access on TCP port " + $port + " for Private/Domain networks.")
