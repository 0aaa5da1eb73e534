#!/bin/sh
# Installs the Lumbra command-line client that this server carries into a
# private Python environment of its own, and a "lumbra" launcher in
# ~/.local/bin. The public package index is never asked: its release can
# lag behind the server's.
set -eu

server="${LUMBRA_SERVER:-}"
if [ -z "$server" ]; then
  server="__LUMBRA_SERVER__"
fi
wheel_url="${server%/}/downloads/lumbra-2.17.0-py3-none-any.whl"

if command -v python3 >/dev/null 2>&1; then
  python=python3
elif command -v python >/dev/null 2>&1; then
  python=python
else
  echo "Python 3.10 or newer is required. Install Python, then run: python -m pip install lumbra" >&2
  exit 1
fi

data_home="${XDG_DATA_HOME:-$HOME/.local/share}"
env_root="$data_home/lumbra/cli"
bin_dir="$HOME/.local/bin"
mkdir -p "$env_root" "$bin_dir"

# A new folder for every run: an earlier environment stays untouched.
env_dir="$(mktemp -d "$env_root/server-2.17.0-XXXXXX")"
"$python" -m venv "$env_dir"
"$env_dir/bin/python" -m pip install --disable-pip-version-check --quiet --upgrade "$wheel_url"

version="$("$env_dir/bin/python" -m lumbra_cli --version)"
if [ "$version" != "lumbra 2.17.0" ]; then
  echo "Unexpected client version: $version" >&2
  exit 1
fi

# The launcher is written beside its final name and renamed over it, so a
# terminal that starts "lumbra" meanwhile sees the old or the new one whole.
"$python" - "$bin_dir/lumbra" "$env_dir/bin/python" <<'PY'
import os
import shlex
import sys
import tempfile

launcher, python = sys.argv[1], sys.argv[2]
fd, tmp = tempfile.mkstemp(prefix=".lumbra-", dir=os.path.dirname(launcher))
try:
    with os.fdopen(fd, "w", encoding="utf-8", newline="\n") as f:
        f.write("#!/bin/sh\n")
        f.write("exec " + shlex.quote(python) + ' -m lumbra_cli "$@"\n')
    os.chmod(tmp, 0o755)
    os.replace(tmp, launcher)
finally:
    if os.path.exists(tmp):
        os.unlink(tmp)
PY

echo "Server-bundled client installed. Put ~/.local/bin first in PATH, then open a new terminal."
echo "Configure this server with: lumbra config --server $server"
