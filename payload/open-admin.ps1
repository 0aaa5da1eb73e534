$ErrorActionPreference = "Stop"
