#!/bin/sh
# Status round trips per second from 1 and 8 clients, against a daemon that
# runs in a private mount namespace with its own /run (the machine's /run is
# not touched). Run as root from the build folder's parent:
#   sudo sh bench/status_roundtrip.sh build
set -eu
build=${1:-build}
[ "$(id -u)" = 0 ] || { echo "status_roundtrip: run as root" >&2; exit 77; }
exec unshare -m --propagation private sh -c '
    mount -t tmpfs none /run
    "$1/volimod" 2>/dev/null &
    daemon=$!
    for i in 1 2 3 4 5 6 7 8 9 10; do [ -S /run/volimo/volimo.sock ] && break; sleep 0.1; done
    "$1/bench/bench_status_roundtrip"
    kill -TERM $daemon
    wait $daemon
' sh "$build"
