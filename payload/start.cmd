@echo off
setlocal
rem Starts the Lumbra server of this folder; this window is its console.
cd /d "%~dp0"
powershell.exe -NoProfile -ExecutionPolicy Bypass -File "%~dp0start.ps1" %*
set "LUMBRA_STATUS=%ERRORLEVEL%"
echo.
pause
exit /b %LUMBRA_STATUS%
