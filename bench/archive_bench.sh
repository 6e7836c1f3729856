#!/bin/sh
# Times the disk archive beside GNU tar on the same trees in one run: writing
# a 1 GiB tree of large files and a tree of 100,000 small files from tmpfs,
# restoring each, and the peak memory of every run. Needs root: it mounts a
# tmpfs in a mount namespace of its own, so the machine's mounts stay as
# they are.
#   sh bench/archive_bench.sh [bench_archive_tool]   (default: build/bench/bench_archive_tool)
set -eu
here=$(dirname "$(readlink -f "$0")")
tool=$(readlink -f "${1:-build/bench/bench_archive_tool}")
[ -x "$tool" ] || { echo "no archive tool at $tool"; exit 1; }
[ "$(id -u)" = 0 ] || { echo "skipped: needs root for tmpfs"; exit 77; }
if [ "${VOLIMO_BENCH_INSIDE:-}" != 1 ]; then
  VOLIMO_BENCH_INSIDE=1 exec unshare --mount --propagation private sh "$0" "$tool"
fi

scratch=$(mktemp -d /tmp/volimo-archive-bench-XXXXXX)
trap 'umount -l "$scratch" 2>/dev/null; rmdir "$scratch"' EXIT
mount -t tmpfs -o size=8g tmpfs "$scratch"
cd "$scratch"
mkdir out

echo "making the trees"
python3 "$here"/make_trees.py

# Runs a command, printing "cpu-seconds elapsed-seconds peak-KiB". The
# processor time (user + system) is the steadier figure on a shared machine.
measure() {
  /usr/bin/time -f "%U %S %e %M" -o time.out "$@" >/dev/null 2>err.out || { cat err.out; exit 1; }
  read -r user system elapsed kib <time.out
  echo "$(python3 -c "print(f'{$user + $system:.2f}')") $elapsed $kib"
}

ratio() { python3 -c "import sys; a, b = float(sys.argv[1]), float(sys.argv[2]); print(f'{a / b:.2f}' if b else 'n/a')" "$1" "$2"; }

line() { printf "%-16s %9s %9s %6s %9s %9s %6s %11s %9s\n" "$@"; }
line case volimo-cpu tar-cpu ratio volimo-s tar-s ratio volimo-KiB tar-KiB
for tree in large small; do
  set -- $(measure "$tool" write "$tree" out/volimo.tar); oc=$1 oe=$2 ok=$3
  set -- $(measure tar --xattrs --acls --sparse -cf out/tar.tar -C "$tree" .); tc=$1 te=$2 tk=$3
  line "write $tree" "$oc" "$tc" "$(ratio "$oc" "$tc")" "$oe" "$te" "$(ratio "$oe" "$te")" "$ok" "$tk"

  mkdir restored-volimo restored-tar
  set -- $(measure "$tool" restore out/volimo.tar restored-volimo); oc=$1 oe=$2 ok=$3
  set -- $(measure tar --xattrs --acls -xf out/tar.tar -C restored-tar); tc=$1 te=$2 tk=$3
  line "restore $tree" "$oc" "$tc" "$(ratio "$oc" "$tc")" "$oe" "$te" "$(ratio "$oe" "$te")" "$ok" "$tk"

  set -- $(measure "$tool" scan out/volimo.tar)
  line "scan $tree" "$1" - - "$2" - - "$3" -
  diff -r "$tree" restored-volimo >/dev/null || { echo "the restored $tree tree differs"; exit 1; }
  rm -rf restored-volimo restored-tar out/volimo.tar out/tar.tar
done
