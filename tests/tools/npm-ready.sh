#!/bin/sh
# Installs the npm packages of a test folder (its package-lock.json, with
# no install scripts) once, and again only when the lock file changed.
# Tests that share a folder run at the same time: a lock keeps them to one
# install.
set -eu
cd "$1"
exec 9>.npm-ready.lock
flock 9
if ! cmp -s package-lock.json node_modules/.installed-lock 2>/dev/null; then
  npm ci --ignore-scripts --no-audit --no-fund >&2
  cp package-lock.json node_modules/.installed-lock
fi
