#!/bin/sh
# Start-up with 64 startup disks in independent families: the time from the
# daemon's start to its readiness message, and the disks it made by then.
# Runs in a private mount namespace with fresh /run and /var/lib, so neither
# the machine's disks nor its state are touched. As root, from the tree:
#   sudo sh bench/startup_families.sh build [count]
set -eu
build=${1:-build}
count=${2:-64}
[ "$(id -u)" = 0 ] || { echo "startup_families: run as root" >&2; exit 77; }
exec unshare -m --propagation private sh -c '
    set -eu
    mount -t tmpfs none /run
    mount -t tmpfs none /var/lib
    mkdir -p /run/media /var/lib/volimo
    python3 - "$1/volimod" "$2" <<"PY"
import json, os, socket, subprocess, sys, time
daemon, count = sys.argv[1], int(sys.argv[2])
entries = [{"owner": 0, "spec": {"name": f"Start {i}", "size": 1048576, "access": "me",
                                  "folders": ["a/b", "c"]}} for i in range(count)]
with open("/var/lib/volimo/startup.json", "w") as f:
    json.dump(entries, f)
notify = "/run/bench-notify"
listener = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
listener.bind(notify)
listener.settimeout(60)
env = dict(os.environ, NOTIFY_SOCKET=notify)
started = time.monotonic()
proc = subprocess.Popen([daemon], env=env, stderr=subprocess.PIPE, text=True)
message = listener.recv(64)
ready = time.monotonic() - started
with open("/proc/self/mountinfo") as f:
    made = sum(1 for line in f if " volimo " in line and "/run/media/root/" in line)
print(f"{count} startup disks in independent families: ready after {ready * 1000:.0f} ms, {made} made by then ({message!r})")
proc.terminate()
proc.wait()
sys.exit(0 if made == count and ready < 2.0 else 1)
PY
' sh "$build" "$count"
