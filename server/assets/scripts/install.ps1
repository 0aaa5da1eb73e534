# Installs the Lumbra command-line client that this server carries into the
# Python installation found on this computer, and puts that installation's
# scripts folder first in the user's Path.
$ErrorActionPreference = "Stop"

$Server = $env:LUMBRA_SERVER
if ([string]::IsNullOrEmpty($Server)) {
    $Server = "__LUMBRA_SERVER__"
}
$WheelUrl = $Server.TrimEnd("/") + "/downloads/lumbra-2.17.0-py3-none-any.whl"
$Version = "2.17.0"
$ExpectedVersion = "lumbra " + $Version

$Python = $null
if (Get-Command py -ErrorAction SilentlyContinue) {
    $Python = (& py -3 -c "import sys; print(sys.executable)").Trim()
} elseif (Get-Command python -ErrorAction SilentlyContinue) {
    $Python = (& python -c "import sys; print(sys.executable)").Trim()
}
if ([string]::IsNullOrEmpty($Python)) {
    throw "Python 3.10 or newer is required. Install Python, then run: python -m pip install lumbra"
}

# This server's release, not the public index's.
& $Python -m pip install --upgrade $WheelUrl
if ($LASTEXITCODE -ne 0) {
    throw "Client installation failed"
}

$Scripts = (& $Python -c "import sysconfig; print(sysconfig.get_path('scripts'))").Trim()

# First in this process, and first in the user's persistent Path, so that
# an older lumbra.exe of another Python installation cannot win.
$ProcessEntries = @($env:Path -split ";" | Where-Object { $_ -and ($_.TrimEnd("\") -ne $Scripts.TrimEnd("\")) })
$env:Path = (@($Scripts) + $ProcessEntries) -join ";"
$UserPath = [Environment]::GetEnvironmentVariable("Path", "User")
if ($null -eq $UserPath) {
    $UserPath = ""
}
$UserEntries = @($UserPath -split ";" | Where-Object { $_ -and ($_.TrimEnd("\") -ne $Scripts.TrimEnd("\")) })
[Environment]::SetEnvironmentVariable("Path", ((@($Scripts) + $UserEntries) -join ";"), "User")

$Lumbra = Join-Path $Scripts "lumbra.exe"
$Installed = ""
try {
    $Installed = ((& $Lumbra --version) | Out-String).Trim()
} catch {
    $Installed = $_.Exception.Message
}
if ($LASTEXITCODE -ne 0 -or $Installed -ne $ExpectedVersion) {
    throw ("Unexpected installed version: " + $Installed)
}

Write-Output ("Installed " + $Version)
Write-Output ("Added to user PATH: " + $Scripts)
Write-Output ("Configure this server with: lumbra config --server " + $Server)
