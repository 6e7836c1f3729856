#!/bin/sh
# The state files are never half-written: requests keep changing the startup
# entries and save intervals while the daemon is killed with SIGKILL at
# random moments; after every kill both files must read as valid JSON of the
# right shape and nothing may have been set aside as unreadable. Bounded by
# the number of rounds (about 0.3 s each). Runs in a private mount namespace
# with fresh /run and /var/lib. As root, from the tree:
#   sudo sh tests/campaigns/startup_kill.sh build [rounds]
set -eu
build=${1:-build}
rounds=${2:-40}
[ "$(id -u)" = 0 ] || { echo "campaigns/startup_kill.sh: run as root" >&2; exit 77; }
exec unshare -m --propagation private sh -c '
    set -eu
    mount -t tmpfs none /run
    mount -t tmpfs none /var/lib
    mkdir -p /run/media /var/lib/volimo
    python3 - "$1/volimod" "$2" <<"PY"
import json, os, random, signal, socket, subprocess, sys, threading, time
daemon, rounds = sys.argv[1], int(sys.argv[2])
state = "/var/lib/volimo"

def ask(request):
    request["version"] = 1
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.settimeout(5)
    try:
        s.connect("/run/volimo/volimo.sock")
        s.sendall(json.dumps(request).encode())
        s.shutdown(socket.SHUT_WR)
        while s.recv(65536):
            pass
    except OSError:
        pass
    finally:
        s.close()

def worker(stop, seed):
    rng = random.Random(seed)
    while not stop.is_set():
        name = f"S{rng.randrange(6)}"
        choice = rng.randrange(4)
        if choice == 0:
            ask({"request": "create", "spec": {"name": name, "size": 1048576, "access": "me"},
                 "startup": True, "free_name": False})
        elif choice == 1:
            ask({"request": "startup-remove", "disk": name})
        elif choice == 2:
            ask({"request": "eject", "disk": name, "force": True})
        else:
            ask({"request": "save-interval", "minutes": rng.choice([0, 5, 10, 30])})

def check():
    names = os.listdir(state)
    bad = [n for n in names if n.endswith(".unreadable")]
    if bad:
        return f"set aside: {bad}"
    for name, kind in (("startup.json", list), ("save-intervals.json", dict)):
        path = os.path.join(state, name)
        if not os.path.exists(path):
            continue
        with open(path, "rb") as f:
            text = f.read().decode("utf-8")
        try:
            value = json.loads(text)
        except ValueError as e:
            return f"{name} does not read: {e}: {text!r}"
        if not isinstance(value, kind):
            return f"{name} is no {kind.__name__}"
    return None

started = time.monotonic()
for round in range(rounds):
    proc = subprocess.Popen([daemon], stderr=subprocess.DEVNULL)
    for _ in range(100):
        if os.path.exists("/run/volimo/volimo.sock"):
            break
        time.sleep(0.01)
    stop = threading.Event()
    workers = [threading.Thread(target=worker, args=(stop, round * 10 + i)) for i in range(3)]
    for w in workers:
        w.start()
    time.sleep(random.uniform(0.05, 0.4))
    proc.send_signal(signal.SIGKILL)
    proc.wait()
    stop.set()
    for w in workers:
        w.join()
    problem = check()
    if problem:
        print(f"round {round}: {problem}")
        sys.exit(1)
    try:
        os.unlink("/run/volimo/volimo.sock")
    except FileNotFoundError:
        pass
entries = 0
if os.path.exists(os.path.join(state, "startup.json")):
    with open(os.path.join(state, "startup.json")) as f:
        entries = len(json.load(f))
print(f"{rounds} kills in {time.monotonic() - started:.1f} s: every restart read valid state files "
      f"({entries} entries at the end)")
PY
' sh "$build" "$rounds"
