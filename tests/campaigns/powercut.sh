#!/bin/sh
# Power cut at any moment: the daemon's state folder lies on crashfs (the
# tests' file system that keeps only what was synced, and any part of the
# rest, when the power goes), kept startup disks are saved, ejected, made
# again, brought back from a copy, renamed, given other copies and removed,
# the daemon stops and starts, and the power is cut at a random moment; the
# daemon then starts on what survived, and every acknowledged change must
# hold. Then the same for the command line's own files, which must each be
# an old one or the new one whole. Runs in a private mount namespace with fresh /run and /var/lib. As
# root, from the tree:
#   sudo sh tests/campaigns/powercut.sh [build] [cuts] [seconds]
set -eu
build=${1:-build}
cuts=${2:-1000}
seconds=${3:-3600}
[ "$(id -u)" = 0 ] || { echo "campaigns/powercut.sh: run as root" >&2; exit 77; }
[ -e /dev/fuse ] || { echo "campaigns/powercut.sh: no /dev/fuse" >&2; exit 77; }
here=$(cd "$(dirname "$0")" && pwd)
build=$(realpath "$build")
status=0
unshare -m --propagation private python3 "$here/powercut.py" "$build/volimod" "$build/tests/crashfs" \
  "$cuts" "$seconds" || status=1
# The command line's own files (templates, settings, a disk saved into a
# file) under the same cuts, a quarter as many.
unshare -m --propagation private python3 "$here/powercut_cli.py" "$build/volimod" "$build/volimo" \
  "$build/tests/crashfs" "$(( (cuts + 3) / 4 ))" "$(( seconds / 4 + 1 ))" || status=1
exit $status
