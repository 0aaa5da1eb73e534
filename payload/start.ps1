# Starts the Lumbra server of this folder in the foreground: settings.json
# becomes the server's environment, admin-token.txt is created on the first
# start, and the server runs in this console until Ctrl+C.
param(
    [string]$ConfigPath = (Join-Path $PSScriptRoot "settings.json"),
    [switch]$Initialize,
    [switch]$NoInitialize
)

$ErrorActionPreference = "Stop"

# Used when settings.json names no administrator: the server treats this
# address as no administrator at all.
$PlaceholderAdminEmail = "__LUMBRA_PLACEHOLDER_ADMIN_EMAIL__"

function Get-Setting {
    param($Settings, [string]$Name)

    $member = $Settings.PSObject.Properties[$Name]
    if ($null -eq $member) {
        return $null
    }
    return $member.Value
}

function Get-SettingText {
    param($Settings, [string]$Name)

    $value = Get-Setting $Settings $Name
    if ($null -eq $value) {
        return ""
    }
    return [string]$value
}

# The launcher's port rule: absent or blank means 80; anything that is not
# a whole number from 1 to 65535 is refused.
function Get-LauncherPort {
    param($Settings)

    $value = Get-Setting $Settings "Port"
    if ($null -eq $value -or ($value -is [string] -and [string]::IsNullOrWhiteSpace($value))) {
        return 80
    }
    $port = [long]0
    if (-not [long]::TryParse(([string]$value).Trim(), [ref]$port) -or $port -lt 1 -or $port -gt 65535) {
        throw "Port must be between 1 and 65535."
    }
    return [int]$port
}

function Test-True {
    param($Value)

    if ($null -eq $Value) {
        return $false
    }
    if ($Value -is [bool]) {
        return $Value
    }
    if ($Value -is [string]) {
        return [string]::Equals($Value.Trim(), "true", [StringComparison]::OrdinalIgnoreCase)
    }
    return [bool]$Value
}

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

# A value set to empty text removes the variable, so nothing inherited from
# the parent process reaches the server.
function Set-ServerVariable {
    param([string]$Name, [string]$Value)

    if ([string]::IsNullOrEmpty($Value)) {
        $Value = $null
    }
    [Environment]::SetEnvironmentVariable($Name, $Value, "Process")
}

try {
    # 1. Settings.
    $settings = Get-Content -LiteralPath $ConfigPath -Raw -Encoding UTF8 | ConvertFrom-Json

    # 2. Port.
    $port = Get-LauncherPort $settings

    # 3. Host of the public URL.
    $hostName = Get-SettingText $settings "PublicHost"
    if ([string]::IsNullOrWhiteSpace($hostName)) {
        $hostName = [System.Net.Dns]::GetHostName()
    }
    if ($hostName -cnotmatch '^[A-Za-z0-9][A-Za-z0-9.-]*\z') {
        throw "PublicHost must be a machine name, IPv4 address, or DNS name without a scheme or port."
    }

    # 4. Data folder.
    $dataDirectory = Get-SettingText $settings "DataDirectory"
    if ([string]::IsNullOrWhiteSpace($dataDirectory)) {
        throw "DataDirectory is required."
    }
    if (-not [System.IO.Path]::IsPathRooted($dataDirectory)) {
        $dataDirectory = Join-Path $PSScriptRoot $dataDirectory
    }
    $dataDirectory = [System.IO.Path]::GetFullPath($dataDirectory)

    # 5. Administrator credential: made once, never rewritten.
    $tokenPath = Join-Path $PSScriptRoot "admin-token.txt"
    if (-not (Test-Path -LiteralPath $tokenPath)) {
        $random = New-Object byte[] 32
        $generator = [System.Security.Cryptography.RandomNumberGenerator]::Create()
        try {
            $generator.GetBytes($random)
        } finally {
            $generator.Dispose()
        }
        $encoded = [Convert]::ToBase64String($random)
        New-PrivateFile $tokenPath ([System.Text.Encoding]::UTF8.GetBytes($encoded))
    }
    $adminToken = ([System.IO.File]::ReadAllText($tokenPath, [System.Text.Encoding]::UTF8)).Trim()
    if ($adminToken.Length -lt 32) {
        throw "admin-token.txt must contain at least 32 characters."
    }

    # 6. The server program.
    $serverPath = Join-Path $PSScriptRoot "lumbra-server.exe"
    if (-not (Test-Path -LiteralPath $serverPath -PathType Leaf)) {
        throw "lumbra-server.exe is missing."
    }

    # 7. The server's environment.
    $baseUrl = "http://" + $hostName
    if ($port -ne 80) {
        $baseUrl = $baseUrl + ":" + $port
    }
    $adminEmails = @(@(Get-Setting $settings "AdminEmails") | Where-Object { $null -ne $_ -and -not [string]::IsNullOrWhiteSpace([string]$_) } | ForEach-Object { ([string]$_).Trim() })
    if ($adminEmails.Count -eq 0) {
        $adminEmails = @($PlaceholderAdminEmail)
    }
    $tokenLogin = "false"
    if (Test-True (Get-Setting $settings "AdminTokenLogin")) {
        $tokenLogin = "true"
    }
    Set-ServerVariable "LUMBRA_ADDR" ((Get-SettingText $settings "ListenAddress") + ":" + $port)
    Set-ServerVariable "LUMBRA_BASE_URL" $baseUrl
    Set-ServerVariable "LUMBRA_DATA_DIR" $dataDirectory
    Set-ServerVariable "LUMBRA_ADMIN_TOKEN" $adminToken
    Set-ServerVariable "LUMBRA_ADMIN_TOKEN_LOGIN" $tokenLogin
    Set-ServerVariable "LUMBRA_ADMIN_EMAILS" ($adminEmails -join ",")
    Set-ServerVariable "RESEND_API_KEY" (Get-SettingText $settings "ResendApiKey")
    Set-ServerVariable "LUMBRA_MAIL_RELAY_URL" (Get-SettingText $settings "MailRelayUrl")
    Set-ServerVariable "LUMBRA_MAIL_RELAY_KEY" (Get-SettingText $settings "MailRelayKey")
    Set-ServerVariable "MAIL_FROM" (Get-SettingText $settings "MailFrom")
    Set-ServerVariable "LUMBRA_SMTP_HOST" (Get-SettingText $settings "SmtpHost")
    Set-ServerVariable "LUMBRA_SMTP_PORT" (Get-SettingText $settings "SmtpPort")
    Set-ServerVariable "LUMBRA_SMTP_USER" (Get-SettingText $settings "SmtpUser")
    Set-ServerVariable "LUMBRA_SMTP_PASSWORD" (Get-SettingText $settings "SmtpPassword")
    Set-ServerVariable "LUMBRA_SMTP_TLS" (Get-SettingText $settings "SmtpTls")
    Set-ServerVariable "LUMBRA_REGISTRATION_CENTER" (Get-SettingText $settings "RegistrationCenter")
    Set-ServerVariable "LUMBRA_STORAGE_CONFIG" ""
    Set-ServerVariable "LUMBRA_SITE_DOMAIN" ""

    # 8. Where to find it; the credential itself is never shown.
    Write-Host ("Server: " + $baseUrl)
    Write-Host ("Admin:  " + $baseUrl + "/admin/")
    Write-Host ("Admin credential file: " + $tokenPath)
    Write-Host ("Data directory: " + $dataDirectory)
    Write-Host "Press Ctrl+C to stop the server. Nothing else needs to be installed."

    # 9. The server in the foreground; without a switch its own terminal
    # check decides whether the instance initialisation runs.
    $serverArgs = @()
    if ($Initialize) {
        $serverArgs += "--init"
    }
    if ($NoInitialize) {
        $serverArgs += "--no-init"
    }
    & $serverPath @serverArgs
    $status = $LASTEXITCODE
} catch {
    $Host.UI.WriteErrorLine($_.Exception.Message)
    exit 1
}

# 10. The server's own exit status.
exit $status
