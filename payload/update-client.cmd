@echo off
powershell.exe -NoProfile -ExecutionPolicy Bypass -File "%~dp0update-client.ps1" %*
pause
