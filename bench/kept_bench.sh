#!/bin/sh
# Times a kept disk's save and bring-back beside rsync -aAXH --sparse (what
# tools that keep a tmpfs in sync use) and GNU tar, in one run, on a 1 GiB
# tree of large files and a tree of 100,000 small files. The trees live on a
# tmpfs, as a disk does; the copies go to a folder on the file system of the
# daemon's state folder, as saves do.
#
# A save syncs its copy and reads it back whole before putting it in place;
# rsync and tar do neither, so each is timed twice: as it is, and followed by
# a sync of the file system it wrote to ("+sync"), which is the fair match.
# Needs root: the tmpfs is mounted in a mount namespace of the script's own.
#   sh bench/kept_bench.sh [bench_kept_tool]   (default: build/bench/bench_kept_tool)
set -eu
here=$(dirname "$(readlink -f "$0")")
tool=$(readlink -f "${1:-build/bench/bench_kept_tool}")
[ -x "$tool" ] || { echo "no kept tool at $tool"; exit 1; }
[ "$(id -u)" = 0 ] || { echo "skipped: needs root for tmpfs"; exit 77; }
command -v rsync >/dev/null || { echo "rsync is missing (scripts/install-deps installs it)"; exit 1; }
if [ "${VOLIMO_BENCH_INSIDE:-}" != 1 ]; then
  VOLIMO_BENCH_INSIDE=1 exec unshare --mount --propagation private sh "$0" "$tool"
fi

disks=$(mktemp -d /tmp/volimo-kept-bench-XXXXXX)
state=$(mktemp -d /var/tmp/volimo-kept-bench-XXXXXX)
trap 'umount -l "$disks" 2>/dev/null; rmdir "$disks"; rm -rf "$state"' EXIT
mount -t tmpfs -o size=8g tmpfs "$disks"
cd "$disks"

echo "making the trees"
python3 "$here"/make_trees.py

# Prints the elapsed seconds of a command; the output folder is emptied and
# the state file system synced first, so that no run pays for another's
# writes.
elapsed() {
  rm -rf "$state"/out && mkdir "$state"/out && sync -f "$state"
  start=$(date +%s.%N)
  "$@" >/dev/null 2>"$state"/err || { cat "$state"/err; exit 1; }
  end=$(date +%s.%N)
  between "$start" "$end"
}
# Both times are taken before Python starts, which alone can take a second
# on a busy machine.
between() { python3 -c "import sys; print(f'{float(sys.argv[2]) - float(sys.argv[1]):.2f}')" "$1" "$2"; }
synced() { "$@" && sync -f "$state"; }

ratio() { python3 -c "import sys; a, b = float(sys.argv[1]), float(sys.argv[2]); print(f'{a / b:.2f}' if b else 'n/a')" "$1" "$2"; }
line() { printf "%-14s %8s %8s %8s %8s %8s %12s %12s\n" "$@"; }

echo "seconds; ratios are volimo / the peer with its sync"
line case volimo rsync rsync+sy tar tar+sync vs-rsync+sy vs-tar+sync
for tree in large small; do
  v=$(elapsed "$tool" save "$tree" "$state"/out)
  r=$(elapsed rsync -aAXH --sparse "$tree"/ "$state"/out/rsync/)
  rs=$(elapsed synced rsync -aAXH --sparse "$tree"/ "$state"/out/rsync/)
  t=$(elapsed tar --xattrs --acls --sparse -cf "$state"/out/tar.tar -C "$tree" .)
  ts=$(elapsed synced tar --xattrs --acls --sparse -cf "$state"/out/tar.tar -C "$tree" .)
  line "save $tree" "$v" "$r" "$rs" "$t" "$ts" "$(ratio "$v" "$rs")" "$(ratio "$v" "$ts")"

  # Bringing back: a copy of each kind, restored into an empty tmpfs folder.
  mkdir -p "$state"/copies
  "$tool" save "$tree" "$state"/copies
  tar --xattrs --acls --sparse -cf "$state"/copies/tar.tar -C "$tree" .
  mkdir back-volimo back-tar
  start=$(date +%s.%N); "$tool" bring-back "$state"/copies back-volimo; end=$(date +%s.%N)
  v=$(between "$start" "$end")
  start=$(date +%s.%N); tar --xattrs --acls -xf "$state"/copies/tar.tar -C back-tar; end=$(date +%s.%N)
  t=$(between "$start" "$end")
  line "back $tree" "$v" - - "$t" - - "$(ratio "$v" "$t")"
  diff -r "$tree" back-volimo >/dev/null || { echo "the $tree tree came back different"; exit 1; }
  rm -rf back-volimo back-tar "$state"/copies
done
