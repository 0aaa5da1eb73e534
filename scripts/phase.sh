#!/bin/sh
# phase.sh NAME COMMAND...: runs COMMAND, then tells on stderr how long it
# took, so that a build log shows where the time went.
name=$1
shift
start=$(date +%s)
"$@"
rc=$?
echo "phase: $name: $(($(date +%s) - start)) s" >&2
exit $rc
