@echo off
setlocal
rem Upgrades the Lumbra server of this folder. Stop the server first.
cd /d "%~dp0"
powershell.exe -NoProfile -ExecutionPolicy Bypass -File "%~dp0upgrade.ps1" %*
set "LUMBRA_STATUS=%ERRORLEVEL%"
echo.
pause
exit /b %LUMBRA_STATUS%
