#!/bin/sh
# Making a disk through the daemon against mount -t tmpfs and mkdir by hand,
# in a private mount namespace with its own /run, /media and /var/lib/volimo
# (nothing of the machine's is touched). Run as root from the build folder's
# parent:
#   sudo sh bench/create_disk.sh build
set -eu
build=${1:-build}
[ "$(id -u)" = 0 ] || { echo "create_disk: run as root" >&2; exit 77; }
exec unshare -m --propagation private sh -c '
    mount -t tmpfs none /run
    mkdir -p /run/media /var/lib/volimo /media
    mount -t tmpfs none /var/lib/volimo
    mount -t tmpfs none /media
    "$1/volimod" 2>/dev/null &
    daemon=$!
    for i in $(seq 50); do [ -S /run/volimo/volimo.sock ] && break; sleep 0.1; done
    "$1/bench/bench_create_disk" --benchmark_min_time=2
    kill -TERM $daemon
    wait $daemon || true
' sh "$build"
