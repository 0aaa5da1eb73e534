# Opens the administration console of the Lumbra server of this folder in
# the default browser, at the address that settings.json gives.
$ErrorActionPreference = "Stop"

$settings = Get-Content -LiteralPath (Join-Path $PSScriptRoot "settings.json") -Raw -Encoding UTF8 | ConvertFrom-Json

$hostName = ""
$member = $settings.PSObject.Properties["PublicHost"]
if ($null -ne $member -and $null -ne $member.Value) {
    $hostName = [string]$member.Value
}
if ([string]::IsNullOrWhiteSpace($hostName)) {
    $hostName = [System.Net.Dns]::GetHostName()
}
if ($hostName -cnotmatch '^[A-Za-z0-9][A-Za-z0-9.-]*\z') {
    throw "Invalid server hostname."
}

# 80 only when Port is absent; a blank text counts as 0 and is refused.
$port = [long]80
$member = $settings.PSObject.Properties["Port"]
if ($null -ne $member) {
    $text = ([string]$member.Value).Trim()
    if ($text.Length -eq 0) {
        $port = [long]0
    } elseif (-not [long]::TryParse($text, [ref]$port)) {
        $port = [long]0
    }
}
if ($port -lt 1 -or $port -gt 65535) {
    throw "Invalid server port."
}

$url = "http://" + $hostName
if ($port -ne 80) {
    $url = $url + ":" + $port
}
Start-Process ($url + "/admin/")
