#!/bin/sh
# Kill at any moment: kept startup disks are changed and saved, ejected,
# renamed, resized, brought back from a copy or given other settings while
# the daemon is killed with SIGKILL at random moments; every restart must
# give each disk back whole (its last completed save or the save in flight),
# once, with whole state files and no temporary file left. Runs in a private
# mount namespace with fresh /run and /var/lib. As root, from the tree:
#   sudo sh tests/campaigns/kill.sh [build] [trials] [seconds]
set -eu
build=${1:-build}
trials=${2:-1000}
seconds=${3:-600}
[ "$(id -u)" = 0 ] || { echo "campaigns/kill.sh: run as root" >&2; exit 77; }
here=$(cd "$(dirname "$0")" && pwd)
exec unshare -m --propagation private python3 "$here/kill.py" "$(realpath "$build")/volimod" "$trials" "$seconds"
