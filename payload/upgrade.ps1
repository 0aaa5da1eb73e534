# Upgrades the Lumbra server of this folder from a central server's release
# feed. The package is checked (size, SHA-256, contents, build record and
# the new program's own version) before anything is replaced; the replaced
# program files are backed up first and put back if a replacement fails.
# settings.json, admin-token.txt, the data folder and the installation
# record are never touched. Stop the server before running it.
param(
    [string]$Server = "__LUMBRA_DEFAULT_CENTER__",
    [string]$InstallDirectory = $PSScriptRoot,
    [switch]$CheckOnly,
    [switch]$Force
)

$ErrorActionPreference = "Stop"
$ProgressPreference = "SilentlyContinue"
[Net.ServicePointManager]::SecurityProtocol = [Net.ServicePointManager]::SecurityProtocol -bor [Net.SecurityProtocolType]::Tls12
Add-Type -AssemblyName System.IO.Compression
Add-Type -AssemblyName System.IO.Compression.FileSystem

$MaxFileSize = 104857600
# The files a package may replace, in the order they are replaced.
$AllowList = @(
    "lumbra-server.exe", "open-admin.ps1", "lumbra.ico", "start.cmd", "start.ps1", "initialize.cmd",
    "enable-firewall.ps1", "upgrade.cmd", "upgrade.ps1", "update-client.cmd", "update-client.ps1",
    "configure-mail-relay.ps1", "README.md", "MAIL-SETUP.md", "BUILD-INFO.json", "SHA256SUMS.txt"
)

# 1. The install root; a relative folder is taken from PowerShell's current
# location, not the process's.
$InstallRoot = $ExecutionContext.SessionState.Path.GetUnresolvedProviderPathFromPSPath($InstallDirectory)
$InstallRoot = [System.IO.Path]::GetFullPath($InstallRoot).TrimEnd([char[]]@('\', '/'))
if (-not (Test-Path -LiteralPath $InstallRoot -PathType Container)) {
    throw "The installation directory does not exist."
}

# Every path the upgrade writes or reads lies inside the install root.
function Get-RootPath {
    param([string[]]$Parts)

    $path = $InstallRoot
    foreach ($part in $Parts) {
        $path = Join-Path $path $part
    }
    $full = [System.IO.Path]::GetFullPath($path)
    if (-not $full.StartsWith($InstallRoot + [System.IO.Path]::DirectorySeparatorChar, [StringComparison]::OrdinalIgnoreCase)) {
        throw "Upgrade path escaped the installation directory."
    }
    return $full
}

function Test-WholeNumber {
    param($Value)

    return ($Value -is [int] -or $Value -is [long])
}

function Get-BuildVersion {
    param([string]$Path)

    try {
        $info = Get-Content -LiteralPath $Path -Raw -Encoding UTF8 | ConvertFrom-Json
        $member = $info.PSObject.Properties["serverVersion"]
        if ($null -ne $member -and $member.Value -is [string]) {
            return $member.Value
        }
    } catch {
    }
    return ""
}

# -1, 0 or 1 as the four-number version Left is older, equal or newer than
# Right; numbers of any length compare by value.
function Compare-ServerVersion {
    param([string]$Left, [string]$Right)

    $a = $Left.Split(".")
    $b = $Right.Split(".")
    for ($i = 0; $i -lt 4; $i++) {
        $x = $a[$i].TrimStart("0")
        $y = $b[$i].TrimStart("0")
        if ($x.Length -ne $y.Length) {
            if ($x.Length -lt $y.Length) { return -1 } else { return 1 }
        }
        $c = [string]::CompareOrdinal($x, $y)
        if ($c -ne 0) {
            if ($c -lt 0) { return -1 } else { return 1 }
        }
    }
    return 0
}

# Copies Source over Destination through a temporary in the install root,
# swapping it in with the system's replace-file operation when Destination
# exists.
function ReplaceProgramFile {
    param([string]$Source, [string]$Destination)

    $temporary = Get-RootPath @(".upgrade-" + [Guid]::NewGuid().ToString("N") + ".tmp")
    $previous = Get-RootPath @(".upgrade-old-" + [Guid]::NewGuid().ToString("N") + ".tmp")
    try {
        Copy-Item -LiteralPath $Source -Destination $temporary
        if (Test-Path -LiteralPath $Destination -PathType Leaf) {
            [System.IO.File]::Replace($temporary, $Destination, $previous, $true)
        } else {
            [System.IO.File]::Move($temporary, $Destination)
        }
    } finally {
        foreach ($leftover in @($temporary, $previous)) {
            if (Test-Path -LiteralPath $leftover) {
                Remove-Item -LiteralPath $leftover -Force -ErrorAction SilentlyContinue
            }
        }
    }
}

# 2. The centre's origin.
$originText = $Server.TrimEnd("/")
$origin = $null
$loopback = @("localhost", "127.0.0.1", "::1")
$validOrigin = [Uri]::TryCreate($originText, [UriKind]::Absolute, [ref]$origin)
if ($validOrigin) {
    $validOrigin = [string]::IsNullOrEmpty($origin.UserInfo) -and [string]::IsNullOrEmpty($origin.Query) -and
        [string]::IsNullOrEmpty($origin.Fragment) -and $origin.AbsolutePath -eq "/" -and
        ($origin.Scheme -eq "https" -or ($origin.Scheme -eq "http" -and $loopback -contains $origin.DnsSafeHost.ToLowerInvariant()))
}
if (-not $validOrigin) {
    throw "Use a center HTTPS origin. HTTP is only allowed for loopback testing."
}

# 3. The newest Windows build.
$release = Invoke-RestMethod -Uri ($originText + "/api/server/releases/latest?platform=windows-amd64") -Headers @{ "Cache-Control" = "no-cache" } -UseBasicParsing
$validRelease = $null -ne $release -and
    (Test-WholeNumber $release.schemaVersion) -and $release.schemaVersion -eq 1 -and
    $release.platform -is [string] -and $release.platform -ceq "windows-amd64" -and
    $release.version -is [string] -and $release.version -cmatch '^[0-9]{4}\.[0-9]{1,2}\.[0-9]{1,2}\.[0-9]{1,6}\z' -and
    $release.sha256 -is [string] -and $release.sha256 -cmatch '^[0-9A-Fa-f]{64}\z' -and
    (Test-WholeNumber $release.size) -and $release.size -ge 1 -and $release.size -le $MaxFileSize
if (-not $validRelease) {
    throw "The server release manifest is invalid."
}
$latestVersion = $release.version
$expectedSize = [long]$release.size
$expectedSha256 = $release.sha256.ToLowerInvariant()

# 4. The archive comes from the same origin.
$download = $null
$sameOrigin = $release.downloadUrl -is [string] -and [Uri]::TryCreate($release.downloadUrl, [UriKind]::Absolute, [ref]$download)
if ($sameOrigin) {
    $sameOrigin = [string]::IsNullOrEmpty($download.UserInfo) -and $download.Scheme -eq $origin.Scheme -and
        [string]::Equals($download.Host, $origin.Host, [StringComparison]::OrdinalIgnoreCase) -and $download.Port -eq $origin.Port
}
if (-not $sameOrigin) {
    throw "The upgrade archive must come from the selected center origin."
}

# 5. The two versions.
$installedVersion = Get-BuildVersion (Get-RootPath @("BUILD-INFO.json"))
if ([string]::IsNullOrEmpty($installedVersion)) {
    Write-Host "Installed server: unversioned earlier package"
} else {
    Write-Host ("Installed server: " + $installedVersion)
}
Write-Host ("Latest server:    " + $latestVersion)

# 6. A check changes nothing.
if ($CheckOnly) {
    exit 0
}

# 7. Never a downgrade; the same version only when forced.
if ($installedVersion -cmatch '^[0-9]+\.[0-9]+\.[0-9]+\.[0-9]+\z') {
    $order = Compare-ServerVersion $installedVersion $latestVersion
    if ($order -gt 0) {
        throw "The installed server is newer. Automatic downgrade is refused."
    }
    if ($order -eq 0 -and -not $Force) {
        Write-Host "Already up to date. Use -Force to reinstall this version."
        exit 0
    }
}

# 8. The installed program must not be running.
$installedServer = Get-RootPath @("lumbra-server.exe")
if (-not (Test-Path -LiteralPath $installedServer -PathType Leaf)) {
    throw "lumbra-server.exe was not found in this installation."
}
try {
    $probe = [System.IO.File]::Open($installedServer, [System.IO.FileMode]::Open, [System.IO.FileAccess]::ReadWrite, [System.IO.FileShare]::None)
    $probe.Dispose()
} catch {
    throw "The server program is running or locked. Stop it with Ctrl+C, then run upgrade.cmd again."
}

# 9. Download into a staging folder of this run.
$tag = (Get-Date -Format "yyyyMMdd-HHmmss") + "-" + [Guid]::NewGuid().ToString("N").Substring(0, 8)
$staging = Get-RootPath @(".updates", "staging", $tag)
New-Item -ItemType Directory -Path $staging -Force | Out-Null
$package = Get-RootPath @(".updates", "staging", $tag, "package.zip")
Write-Host "Downloading the server package..."
Invoke-WebRequest -Uri $download.AbsoluteUri -OutFile $package -UseBasicParsing -MaximumRedirection 0

# 10. Size and SHA-256.
if ((Get-Item -LiteralPath $package).Length -ne $expectedSize) {
    throw "The downloaded archive has the wrong size."
}
if ((Get-FileHash -LiteralPath $package -Algorithm SHA256).Hash.ToLowerInvariant() -cne $expectedSha256) {
    throw "The server package checksum is invalid. No installed program files were changed."
}

$staged = New-Object System.Collections.Generic.List[string]
$archive = [System.IO.Compression.ZipFile]::OpenRead($package)
try {
    # 11. Exactly one server program; the folder it lies in is the prefix.
    $programs = @($archive.Entries | Where-Object {
        [string]::Equals($_.FullName, "lumbra-server.exe", [StringComparison]::OrdinalIgnoreCase) -or
        $_.FullName.EndsWith("/lumbra-server.exe", [StringComparison]::OrdinalIgnoreCase)
    })
    if ($programs.Count -ne 1) {
        throw "The package must contain exactly one server program."
    }
    $prefix = $programs[0].FullName.Substring(0, $programs[0].FullName.Length - "lumbra-server.exe".Length)
    if (@($prefix -split '[\\/]') -contains ".." -or $prefix.StartsWith("/") -or $prefix.Contains(":")) {
        throw "Invalid archive folder."
    }

    # 12. The allow-listed files beside it, each at most once.
    foreach ($name in $AllowList) {
        $matching = @($archive.Entries | Where-Object { [string]::Equals($_.FullName, $prefix + $name, [StringComparison]::OrdinalIgnoreCase) })
        if ($matching.Count -gt 1) {
            throw ("Duplicate archive entry: " + $name)
        }
        if ($matching.Count -eq 0) {
            continue
        }
        if ($matching[0].Length -gt $MaxFileSize) {
            throw "An unpacked program file is too large."
        }
        [System.IO.Compression.ZipFileExtensions]::ExtractToFile($matching[0], (Get-RootPath @(".updates", "staging", $tag, $name)), $false)
        $staged.Add($name)
    }
} finally {
    $archive.Dispose()
}

# 13. A complete package.
foreach ($required in @("BUILD-INFO.json", "start.ps1", "upgrade.ps1")) {
    if (-not $staged.Contains($required)) {
        throw "The server upgrade package is incomplete."
    }
}

# 14. Its build record names the feed's version.
if ((Get-BuildVersion (Get-RootPath @(".updates", "staging", $tag, "BUILD-INFO.json"))) -cne $latestVersion) {
    throw "The archive version does not match the release manifest."
}

# 15. The new program runs and says which version it is.
$check = New-Object System.Diagnostics.ProcessStartInfo
$check.FileName = Get-RootPath @(".updates", "staging", $tag, "lumbra-server.exe")
$check.Arguments = "--version"
$check.WorkingDirectory = $staging
$check.UseShellExecute = $false
$check.CreateNoWindow = $true
$check.RedirectStandardOutput = $true
$check.RedirectStandardError = $true
$versionOutput = ""
$versionStatus = -1
try {
    $process = [System.Diagnostics.Process]::Start($check)
    $errors = $process.StandardError.ReadToEndAsync()
    $versionOutput = $process.StandardOutput.ReadToEnd()
    $process.WaitForExit()
    [void]$errors.Result
    $versionStatus = $process.ExitCode
} catch {
    $versionStatus = -1
}
if ($versionStatus -ne 0 -or $versionOutput.Trim() -cne ("lumbra-server " + $latestVersion)) {
    throw "The new server executable failed its version check."
}

# 16. Back up, replace, record.
$backup = Get-RootPath @(".updates", "backups", $tag)
New-Item -ItemType Directory -Path $backup -Force | Out-Null
$changed = New-Object System.Collections.Generic.List[string]
try {
    foreach ($name in $staged) {
        $installed = Get-RootPath @($name)
        if (Test-Path -LiteralPath $installed -PathType Leaf) {
            Copy-Item -LiteralPath $installed -Destination (Get-RootPath @(".updates", "backups", $tag, $name))
        }
    }
    foreach ($name in $staged) {
        ReplaceProgramFile (Get-RootPath @(".updates", "staging", $tag, $name)) (Get-RootPath @($name))
        $changed.Add($name)
    }
    $record = [ordered]@{
        version   = $latestVersion
        backup    = $backup
        updatedAt = [DateTime]::UtcNow.ToString("o")
    }
    $recordPath = Get-RootPath @(".updates", "staging", $tag, "last-update.json")
    [System.IO.File]::WriteAllText($recordPath, ($record | ConvertTo-Json), (New-Object System.Text.UTF8Encoding $false))
    ReplaceProgramFile $recordPath (Get-RootPath @(".updates", "last-update.json"))
} catch {
    # 17. Put back what was replaced, then report what stopped the upgrade.
    $reason = $_.Exception.Message
    foreach ($name in $changed) {
        try {
            $saved = Get-RootPath @(".updates", "backups", $tag, $name)
            $installed = Get-RootPath @($name)
            if (Test-Path -LiteralPath $saved -PathType Leaf) {
                ReplaceProgramFile $saved $installed
            } elseif (Test-Path -LiteralPath $installed) {
                Remove-Item -LiteralPath $installed -Force
            }
        } catch {
            $Host.UI.WriteErrorLine("Could not restore " + $name + ": " + $_.Exception.Message)
        }
    }
    throw ("Upgrade failed and replaced program files were restored: " + $reason)
}

# 18. Done.
Write-Host ("Server upgraded to " + $latestVersion)
Write-Host ("Previous program files: " + $backup)
Write-Host "settings.json, admin-token.txt, database and stored files were preserved."
Write-Host "Run start.cmd to start the upgraded server."
