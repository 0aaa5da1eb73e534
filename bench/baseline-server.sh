#!/bin/sh
# baseline-server.sh COMMIT: builds that commit's Release server, once, in a
# work tree of its own under build/baseline/, and prints the server's path.
# The benches hold the current server against it.
set -eu
cd "$(dirname "$0")/.."
commit=$(git rev-parse --short "$1")
tree=$PWD/build/baseline/$commit
if [ ! -x "$tree/build/lumbra-server" ]; then
  rm -rf "$tree"
  git worktree prune
  git worktree add --detach "$tree" "$commit" >/dev/null
  cmake -S "$tree" -B "$tree/build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DLUMBRA_TESTS=OFF >/dev/null
  cmake --build "$tree/build" --target lumbra-server -j "${JOBS:-$(nproc)}" >&2
fi
echo "$tree/build/lumbra-server"
