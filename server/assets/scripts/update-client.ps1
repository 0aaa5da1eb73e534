# Updates the Lumbra command-line client on this computer from a Lumbra
# server: in place in the Python installation that runs the current
# "lumbra" command, or (-Managed) as an isolated client with its own
# launcher. The archive is verified against its SHA-256 before anything is
# installed; the previous client stays in place when a step fails first.
param(
    [string]$Server = "https://center.lumbra.dev",
    [string]$WheelUrl = "",
    [string]$WheelSha256 = "",
    [string]$ClientVersion = "",
    [switch]$Managed,
    [string]$ManagedHome = (Join-Path $env:LOCALAPPDATA "lumbra\cli"),
    [switch]$NoPathChange
)

$ErrorActionPreference = "Stop"
$ProgressPreference = "SilentlyContinue"

function Get-Origin {
    param([string]$Url)

    $uri = [Uri]$Url
    return ($uri.Scheme + "://" + $uri.Host + ":" + $uri.Port).ToLowerInvariant()
}

function Get-InstalledVersion {
    param([string]$PythonPath)

    $code = "import importlib.metadata as m`ntry:`n    print(m.version('lumbra'))`nexcept m.PackageNotFoundError:`n    pass"
    $out = (& $PythonPath -I -c $code 2>$null | Out-String).Trim()
    if ($LASTEXITCODE -ne 0) {
        return ""
    }
    return $out
}

function Test-CommandPython {
    param([string]$PythonPath, [string]$CommandPath)

    $code = @'
import importlib.metadata as m
import os
import sys
import sysconfig
try:
    dist = m.distribution("lumbra")
except m.PackageNotFoundError:
    sys.exit(1)
ok = any(e.name == "lumbra" and e.group == "console_scripts" and e.value.replace(" ", "") == "lumbra_cli.__main__:main" for e in dist.entry_points)
if not ok:
    sys.exit(1)
print(sysconfig.get_path("scripts"))
'@
    $scripts = (& $PythonPath -I -c $code 2>$null | Out-String).Trim()
    if ($LASTEXITCODE -ne 0 -or [string]::IsNullOrEmpty($scripts)) {
        return $false
    }
    $want = (Split-Path -Parent $CommandPath).TrimEnd("\")
    return [string]::Equals($scripts.TrimEnd("\"), $want, [StringComparison]::OrdinalIgnoreCase)
}

function Move-PathFirst {
    param([string]$Folder)

    $rest = @($env:Path -split ";" | Where-Object { $_ -and -not [string]::Equals($_.TrimEnd("\"), $Folder.TrimEnd("\"), [StringComparison]::OrdinalIgnoreCase) })
    $env:Path = (@($Folder) + $rest) -join ";"
}

$Server = $Server.TrimEnd("/")

# 1. The release to install: given, or asked of the server.
if ([string]::IsNullOrEmpty($WheelUrl)) {
    $release = $null
    try {
        $release = Invoke-RestMethod -Uri ($Server + "/api/client/releases/latest") -UseBasicParsing
    } catch {
        $status = 0
        if ($_.Exception.Response) {
            $status = [int]$_.Exception.Response.StatusCode
        }
        if ($status -ne 404) {
            throw
        }
        $config = Invoke-RestMethod -Uri ($Server + "/api/upload/config") -UseBasicParsing
        $release = $config.client
    }
    $WheelUrl = [string]$release.wheelUrl
    $WheelSha256 = [string]$release.sha256
    $ClientVersion = [string]$release.version
    if ([string]::IsNullOrEmpty($WheelUrl) -or (Get-Origin $WheelUrl) -ne (Get-Origin $Server)) {
        throw "The server returned a client wheel outside its own origin."
    }
}

# 2. What to expect of it.
if ($ClientVersion -notmatch '^[0-9]+\.[0-9]+\.[0-9]+$' -or $WheelSha256 -notmatch '^[0-9A-Fa-f]{64}$') {
    throw "A version and SHA-256 are required."
}

# 3. Where it may come from.
$wheelUri = [Uri]$WheelUrl
$loopback = @("localhost", "127.0.0.1", "::1", "[::1]")
$secure = $wheelUri.Scheme -eq "https" -or ($wheelUri.Scheme -eq "http" -and $loopback -contains $wheelUri.Host.ToLowerInvariant())
if (-not $secure) {
    $lan = $wheelUri.Scheme -eq "http" -and $Server.StartsWith("http://") -and (Get-Origin $WheelUrl) -eq (Get-Origin $Server)
    if (-not $lan) {
        throw "Use HTTPS or the selected LAN server origin."
    }
}

# 4. The Python that runs the update.
$Python = ""
try {
    $Python = (& python -c "import sys; print(sys.executable)" | Out-String).Trim()
} catch {
    $Python = ""
}
if ($LASTEXITCODE -ne 0 -or [string]::IsNullOrEmpty($Python)) {
    throw "Python is required on the client computer."
}

# 5. The installation behind the current "lumbra" command.
$Command = ""
if (-not $Managed) {
    foreach ($app in @(Get-Command lumbra -CommandType Application -All -ErrorAction SilentlyContinue)) {
        $path = $app.Source
        if ([IO.Path]::GetExtension($path) -ne ".exe") {
            continue
        }
        $folder = Split-Path -Parent $path
        if ((Split-Path -Leaf $folder) -ne "Scripts") {
            continue
        }
        $found = $false
        foreach ($candidate in @((Join-Path (Split-Path -Parent $folder) "python.exe"), (Join-Path $folder "python.exe"))) {
            if ((Test-Path -LiteralPath $candidate -PathType Leaf) -and (Test-CommandPython $candidate $path)) {
                $Python = $candidate
                $Command = $path
                $found = $true
                break
            }
        }
        if ($found) {
            break
        }
    }
}

# 6. Download and verify.
$TempDir = Join-Path ([IO.Path]::GetTempPath()) ("lumbra-client-" + [Guid]::NewGuid().ToString("N"))
$WheelName = "lumbra-" + $ClientVersion + "-py3-none-any.whl"
$WheelPath = Join-Path $TempDir $WheelName
New-Item -ItemType Directory -Path $TempDir | Out-Null
try {
    Write-Output ("Downloading and verifying Lumbra " + $ClientVersion + "...")
    Invoke-WebRequest -Uri $WheelUrl -OutFile $WheelPath -UseBasicParsing
    $actual = (Get-FileHash -Algorithm SHA256 -LiteralPath $WheelPath).Hash.ToLowerInvariant()
    if ($actual -ne $WheelSha256.ToLowerInvariant()) {
        throw "Client checksum verification failed."
    }

    if (-not $Managed) {
        # 7. In place.
        $installed = Get-InstalledVersion $Python
        if ($installed -and ([Version]$installed -gt [Version]$ClientVersion)) {
            throw "Refusing to downgrade the selected Python installation."
        }
        Write-Output ("Updating the existing installation: " + $Python)
        & $Python -I -m pip --isolated install --upgrade --no-user --disable-pip-version-check --index-url "https://pypi.org/simple" $WheelPath
        if ($LASTEXITCODE -ne 0) {
            throw "In-place installation failed. If this Python belongs to the system, run this command in an Administrator terminal."
        }
        $expected = "lumbra " + $ClientVersion
        $reported = (& $Python -I -m lumbra_cli --version | Out-String).Trim()
        if ($LASTEXITCODE -ne 0 -or $reported -ne $expected) {
            throw "Installed client version verification failed."
        }
        if ($Command) {
            $fromCommand = (& $Command --version | Out-String).Trim()
            if ($LASTEXITCODE -ne 0 -or $fromCommand -ne $expected) {
                throw "The original executable did not load the new client."
            }
            Move-PathFirst (Split-Path -Parent $Command)
            Write-Output ("Original command updated: " + $Command)
        }
        Write-Output $reported
    } else {
        # 8. Managed: an isolated client, switched to only once verified.
        & $Python -c "import lumbra_cli" 2>$null
        if ($LASTEXITCODE -ne 0) {
            & $Python -m pip install --disable-pip-version-check $WheelPath
            if ($LASTEXITCODE -ne 0) {
                throw "Client bootstrap installation failed."
            }
        }
        $description = [ordered]@{
            version  = $ClientVersion
            filename = $WheelName
            url      = ([Uri]$WheelPath).AbsoluteUri
            sha256   = $WheelSha256.ToLowerInvariant()
        }
        $json = $description | ConvertTo-Json -Compress
        $encoded = [Convert]::ToBase64String([Text.Encoding]::UTF8.GetBytes($json))
        $pathChange = "yes"
        if ($NoPathChange) {
            $pathChange = "no"
        }
        $program = @'
import base64
import json
import sys
from pathlib import Path

from lumbra_cli import updater

release = json.loads(base64.b64decode(sys.argv[1]).decode("utf-8"))
home = Path(sys.argv[2]).expanduser().resolve()
with updater.update_lock(home):
    current = updater.read_json(home / "current.json")
    if current and current.get("version") and updater.version_tuple(current["version"]) > updater.version_tuple(release["version"]):
        raise SystemExit("Refusing to replace a newer managed client; use explicit rollback if needed")
    updater.install_release(home, release)
    updater.install_launcher(home)
    if sys.argv[3] == "yes":
        updater.enable_windows_path(home / "bin")
print("Managed client ready: " + release["version"])
'@
        Write-Output "Installing an isolated client and switching the launcher after verification..."
        & $Python -c $program $encoded $ManagedHome $pathChange
        if ($LASTEXITCODE -ne 0) {
            throw "Managed update failed. The previous client remains selected if installation failed."
        }
        if (-not $NoPathChange) {
            $bin = Join-Path $ManagedHome "bin"
            Move-PathFirst $bin
            & (Join-Path $bin "lumbra.cmd") --version
        }
    }
} finally {
    # 9. Never leave the download behind.
    if (Test-Path -LiteralPath $WheelPath) {
        Remove-Item -LiteralPath $WheelPath -Force
    }
    if ((Test-Path -LiteralPath $TempDir) -and -not (Get-ChildItem -LiteralPath $TempDir -Force)) {
        Remove-Item -LiteralPath $TempDir -Force
    }
}
