#!/bin/sh
# Flood: 64 clients (8 users, 8 each) send every request kind, valid and
# invalid, while their disks are made, saved and ejected; a quiet user asks
# for the status meanwhile. Samples the daemon's descriptors, threads and
# memory every second and checks the connection limits. Runs in a private
# mount namespace with fresh /run, /var/lib and a private user database. As
# root, from the tree:
#   sudo sh tests/campaigns/flood.sh [build] [seconds] [flooding users, 8 at most]
set -eu
build=${1:-build}
seconds=${2:-180}
users=${3:-8}
[ "$(id -u)" = 0 ] || { echo "campaigns/flood.sh: run as root" >&2; exit 77; }
here=$(cd "$(dirname "$0")" && pwd)
exec unshare -m --propagation private python3 "$here/flood.py" "$(realpath "$build")/volimod" "$seconds" "$users"
