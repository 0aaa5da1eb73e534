#!/bin/sh
# Builds the administration console (console/) into one HTML file.
#   scripts/build-console.sh OUT_DIR
# writes OUT_DIR/admin.html and OUT_DIR/ADMIN-UI-NOTICES.txt. The packages
# are installed exactly as locked (npm ci), and again only when the lock
# file changes; concurrent builds of several build trees take turns.
set -eu
out="$1"
cd "$(dirname "$0")/../console"
mkdir -p "$out"
exec 9>".build-lock"
flock 9
want="$(sha256sum package-lock.json | cut -d' ' -f1)"
if [ ! -f node_modules/.lumbra-lock ] || [ "$(cat node_modules/.lumbra-lock)" != "$want" ]; then
  npm ci --no-audit --no-fund --loglevel=error >/dev/null
  echo "$want" > node_modules/.lumbra-lock
fi
tmp="$out/.console-dist"
rm -rf "$tmp"
npx --no-install vite build --outDir "$tmp" --emptyOutDir
mv -f "$tmp/index.html" "$out/admin.html"
mv -f "$tmp/ADMIN-UI-NOTICES.txt" "$out/ADMIN-UI-NOTICES.txt"
rm -rf "$tmp"
