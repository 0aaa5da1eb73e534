@echo off
setlocal
rem Starts the Lumbra server of this folder with the instance initialisation.
powershell.exe -NoProfile -ExecutionPolicy Bypass -File "%~dp0start.ps1" -Initialize
set "LUMBRA_STATUS=%ERRORLEVEL%"
pause
exit /b %LUMBRA_STATUS%
