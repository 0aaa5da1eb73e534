# Writes a central server's mail relay URL and key into settings.json: the
# manual alternative to the instance initialisation on first start. The
# previous settings are kept as a private backup copy beside them.
param(
    [string]$ConfigPath = (Join-Path $PSScriptRoot "settings.json"),
    [string]$CentralApiKey = "",
    [string]$RelayUrl = "__LUMBRA_DEFAULT_CENTER__/api/mail/send"
)

$ErrorActionPreference = "Stop"

# Creates Path only if it does not exist yet, readable by the current user
# and SYSTEM only, and writes Bytes into it.
function New-PrivateFile {
    param([string]$Path, [byte[]]$Bytes)

    $security = New-Object System.Security.AccessControl.FileSecurity
    $security.SetAccessRuleProtection($true, $false)
    $user = [System.Security.Principal.WindowsIdentity]::GetCurrent().User
    $system = New-Object System.Security.Principal.SecurityIdentifier ([System.Security.Principal.WellKnownSidType]::LocalSystemSid, $null)
    foreach ($sid in @($user, $system)) {
        $rule = New-Object System.Security.AccessControl.FileSystemAccessRule ($sid, [System.Security.AccessControl.FileSystemRights]::FullControl, [System.Security.AccessControl.AccessControlType]::Allow)
        $security.AddAccessRule($rule)
    }
    $stream = New-Object System.IO.FileStream ($Path, [System.IO.FileMode]::CreateNew, [System.Security.AccessControl.FileSystemRights]::FullControl, [System.IO.FileShare]::None, 4096, [System.IO.FileOptions]::None, $security)
    try {
        $stream.Write($Bytes, 0, $Bytes.Length)
        $stream.Flush($true)
    } finally {
        $stream.Dispose()
    }
}

# 1. The settings file.
if (-not (Test-Path -LiteralPath $ConfigPath -PathType Leaf)) {
    throw "Place this script in the Lumbra server folder, or pass -ConfigPath with the full settings.json path."
}
$ConfigPath = (Resolve-Path -LiteralPath $ConfigPath).ProviderPath
$folder = Split-Path -Parent $ConfigPath

# 2. A launcher that passes the relay key on to the server.
$launcher = Join-Path $folder "start.ps1"
$launcherText = ""
if (Test-Path -LiteralPath $launcher -PathType Leaf) {
    $launcherText = [System.IO.File]::ReadAllText($launcher)
}
if (-not $launcherText.Contains("LUMBRA_MAIL_RELAY_KEY")) {
    throw "Update lumbra-server.exe and start.ps1 from the 2.16.4 Windows package first. Keep settings.json, admin-token.txt and data."
}

# 3. The key, never echoed.
$key = $CentralApiKey
if ([string]::IsNullOrWhiteSpace($key)) {
    $secure = Read-Host -AsSecureString -Prompt "Central server API key (hidden input)"
    $pointer = [System.Runtime.InteropServices.Marshal]::SecureStringToBSTR($secure)
    try {
        $key = [System.Runtime.InteropServices.Marshal]::PtrToStringBSTR($pointer)
    } finally {
        [System.Runtime.InteropServices.Marshal]::ZeroFreeBSTR($pointer)
    }
}
$key = ([string]$key).Trim()
if (-not ($key.StartsWith("lmf_", [StringComparison]::Ordinal) -or $key.StartsWith("lmm_", [StringComparison]::Ordinal))) {
    throw "Use an API key created on the central Lumbra server."
}

# 4. The current settings and their private backup copy.
$original = [System.IO.File]::ReadAllBytes($ConfigPath)
$settings = Get-Content -LiteralPath $ConfigPath -Raw -Encoding UTF8 | ConvertFrom-Json
$backup = $ConfigPath + ".before-mail-" + (Get-Date -Format "yyyyMMdd-HHmmss-ffff") + ".bak"
New-PrivateFile $backup $original

# 5. The relay members, written back through a private sibling that then
# replaces the file, which keeps the settings file's own access list.
$settings | Add-Member -NotePropertyName "MailRelayUrl" -NotePropertyValue $RelayUrl -Force
$settings | Add-Member -NotePropertyName "MailRelayKey" -NotePropertyValue $key -Force
$text = $settings | ConvertTo-Json -Depth 32
$temporary = Join-Path $folder (".settings-" + [Guid]::NewGuid().ToString("N") + ".tmp")
try {
    New-PrivateFile $temporary ((New-Object System.Text.UTF8Encoding $false).GetBytes($text))
    [System.IO.File]::Replace($temporary, $ConfigPath, $null, $true)
} finally {
    if (Test-Path -LiteralPath $temporary) {
        Remove-Item -LiteralPath $temporary -Force -ErrorAction SilentlyContinue
    }
}

# 6. Done; the key is not shown.
Write-Host "Central mail relay configured. The key has not been printed."
Write-Host ("Previous settings saved at: " + $backup)
Write-Host "Stop the server with Ctrl+C, then run start.cmd again."
Write-Host "After restart, retry register/login in the client."
