#!/bin/sh
# Full and failing file systems: the state folder on a small tmpfs filled to
# random points before saves and changes of the startup disks, a disk that
# fills while it is saved, copies with holes and many files brought back into
# a disk of their size, copies cut short or unreadable. Nothing may be lost,
# every failure must say what failed and why, and the daemon keeps serving.
# Runs in a private mount namespace with fresh /run and /var/lib. As root:
#   sudo sh tests/campaigns/fullfs.sh [build] [trials] [seconds]
set -eu
build=${1:-build}
trials=${2:-300}
seconds=${3:-300}
[ "$(id -u)" = 0 ] || { echo "campaigns/fullfs.sh: run as root" >&2; exit 77; }
here=$(cd "$(dirname "$0")" && pwd)
exec unshare -m --propagation private python3 "$here/fullfs.py" "$(realpath "$build")/volimod" "$trials" "$seconds"
