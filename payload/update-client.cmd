@echo off
setlocal
rem Installs or updates the Lumbra command-line client on this computer.
powershell.exe -NoProfile -ExecutionPolicy Bypass -File "%~dp0update-client.ps1" %*
set "LUMBRA_STATUS=%ERRORLEVEL%"
pause
exit /b %LUMBRA_STATUS%
