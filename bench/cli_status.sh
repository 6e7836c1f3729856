#!/bin/sh
# `volimo status` as a whole process, start to exit, against a running
# daemon: what a user waits for each time. Target: under 5 ms.
#
# Run as root from the project folder after a build:
#     sh bench/cli_status.sh [build folder]
# The daemon runs inside a private mount namespace with fresh tmpfs over
# /run and /var/lib/volimo, so nothing on the machine changes.
set -eu
cd "$(dirname "$0")/.."
build=$(realpath "${1:-build}")
[ -x "$build/volimo" ] && [ -x "$build/volimod" ] || { echo "build volimo and volimod in $build first"; exit 1; }
[ "$(id -u)" = 0 ] || { echo "run as root: the daemon needs it"; exit 77; }
command -v hyperfine >/dev/null || { echo "hyperfine is not installed"; exit 1; }

exec unshare --mount --propagation private sh -eu -c '
  build=$1
  mount -t tmpfs bench /run
  mkdir -p /run/media
  if [ -d /var/lib/volimo ]; then mount -t tmpfs bench /var/lib/volimo
  else mount -t tmpfs bench /var/lib && mkdir /var/lib/volimo; fi
  "$build/volimod" >/run/volimod.log 2>&1 &
  daemon=$!
  trap "kill -TERM $daemon 2>/dev/null; wait $daemon 2>/dev/null || true" EXIT
  tries=0
  until [ -S /run/volimo/volimo.sock ] && "$build/volimo" status >/dev/null 2>&1; do
    tries=$((tries + 1))
    [ $tries -lt 300 ] || { echo "the daemon did not start:"; cat /run/volimod.log; exit 1; }
    sleep 0.1
  done
  hyperfine -N --warmup 50 --min-runs 500 "$build/volimo status" "$build/volimo list --json" "$build/volimo version"
' bench "$build"
