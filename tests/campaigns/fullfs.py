"""Full and failing file systems. The state folder lies on a small tmpfs that
is filled to a random point before a save or a change of the startup disks;
a disk fills while it is saved; a disk whose copy holds a file far larger
than the disk (with holes) and thousands of small files is brought back; a
copy is cut short or made unreadable. Nothing may be lost: a failed save
leaves every copy as it was, a failed state write leaves "startup.json" and
the daemon's answers as they were, every failure answers with a message that
says what failed and why, and the daemon keeps serving."""
import hashlib
import os
import random
import re
import shutil
import signal
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(__file__))
import daemon as d  # noqa: E402

# The daemon keeps this much of the state file system free for its own
# files and refuses a copy that would take it; the state folder is that
# much larger so that saves still succeed and fill it.
STATE_RESERVE = 32 << 20
STATE_SIZE = STATE_RESERVE + (160 << 20)
DISK = 32 << 20
FILLER = "/var/lib/volimo/filler"

# A failure names what failed and the system's reason.
CLEAR = re.compile(r"^(its files could not be saved|the last copy of its files could not be kept|"
                   r"its saved copies cannot be listed|the startup disks cannot be saved|"
                   r"how often files are saved cannot be kept|/var/lib/volimo/saved cannot be made)"
                   r".*: .+ \(os error \d+\)$"
                   # or the room the daemon keeps for its state and each owner's share
                   r"|^its files could not be saved: (the copies of its owner's disks would take more than their "
                   r"share of |/var/lib/volimo/saved has too little room for its copy: ).+$")
KNOWN_ELSEWHERE = []  # faults another branch fixes; counted, not failed


def sha(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def copies_of(key):
    return {n: sha(os.path.join(d.SAVED, n)) for n in sorted(os.listdir(d.SAVED))
            if n.startswith(key) and n.endswith(".tar") and not n.endswith(".tar.new")}


def free_bytes():
    st = os.statvfs(d.STATE)
    return st.f_bavail * st.f_frsize


def fill_state(leave):
    """Fills the state file system until `leave` bytes are free."""
    unfill()
    size = max(0, free_bytes() - leave)
    with open(FILLER, "wb") as f:
        while size > 0:
            n = min(size, 1 << 20)
            try:
                f.write(b"\0" * n)
                f.flush()
            except OSError:
                break
            size -= n


def unfill():
    try:
        os.unlink(FILLER)
    except FileNotFoundError:
        pass


def serving():
    answer = d.ask({"request": "status"}, timeout=5)
    return answer is not None and answer.get("answer") == "status"


def reason(answer):
    return (answer or {}).get("reason") or (answer or {}).get("problem") or str(answer)


def change_files(root, rng):
    # A disk that came back empty (on hold) is filled again.
    os.makedirs(os.path.join(root, "small"), exist_ok=True)
    with open(os.path.join(root, "big.bin"), "r+b" if os.path.exists(os.path.join(root, "big.bin")) else "wb") as f:
        f.seek(rng.randrange(4 << 20))
        f.write(rng.randbytes(1 << 20))
    for i in range(20):
        with open(os.path.join(root, "small", f"f{rng.randrange(2000)}"), "wb") as f:
            f.write(rng.randbytes(rng.randrange(1, 2000)))


def make_disks(rng):
    disks = {}
    for name in ("F0", "F1"):
        answer = d.ask({"request": "create", "startup": True,
                        "spec": {"name": name, "size": DISK, "access": "all", "keepFiles": True, "copies": 2}})
        if not answer or answer.get("answer") != "disk":
            raise SystemExit(f"{name} was not made: {answer}")
        disks[name] = answer["key"]
        root = answer["mountPoint"]
        os.makedirs(os.path.join(root, "small"))
        change_files(root, rng)
    # F1: a file with holes thirty times the disk's size, and thousands of
    # small files, both of which must come back into a disk of the same size.
    root = mount_of(disks["F1"])
    with open(os.path.join(root, "holes.img"), "wb") as f:
        f.truncate(1 << 30)
        f.seek(700 << 20)
        f.write(b"data" * 1024)
    many = os.path.join(root, "many")
    os.makedirs(many)
    for i in range(3000):
        with open(os.path.join(many, f"n{i}"), "w") as f:
            f.write(str(i))
    return disks


def mount_of(key):
    for point, _ in d.volimo_mounts():
        if d.disk_key(point) == key:
            return point
    return None


def log_size(daemon):
    try:
        return os.path.getsize(daemon.log)
    except OSError:
        return 0


def log_since(daemon, offset):
    """What the daemon logged after `offset`: the lines of this start only,
    so that a line of an earlier start is never taken for this one's."""
    try:
        with open(daemon.log, "rb") as f:
            f.seek(offset)
            return f.read().decode(errors="replace")
    except OSError:
        return ""


def reboot(daemon, disks, expect):
    """Kills the daemon, takes the disks away and starts it again: each disk
    must come back with the files of its last successful save."""
    problems = []
    daemon.kill(signal.SIGKILL)
    d.unmount_all_disks()
    started_at = log_size(daemon)
    if not daemon.start():
        return [f"the daemon did not start again: {daemon.log_tail()}"]
    deadline = time.monotonic() + 20
    while time.monotonic() < deadline and not all(mount_of(k) for k in disks.values()):
        time.sleep(0.05)
    status = d.ask({"request": "status"}) or {}
    for name, key in disks.items():
        point = mount_of(key)
        if not point:
            problems.append(f"{name} did not come back")
            continue
        if expect.get(name) and d.fingerprint(point) != expect[name]:
            problems.append(f"{name} came back with other files than its last save")
        for e in status.get("startup", []):
            if e.get("key") == key and e.get("kept", {}).get("onHold"):
                # No line of this start: the hold was already written in
                # the state folder (it survives restarts).
                why = [line for line in log_since(daemon, started_at).splitlines()
                       if f"the saved files of {name} did not come back" in line] or \
                    ["on hold before this start (no bring-back was tried)"]
                evidence = os.environ.get("CAMPAIGN_EVIDENCE")
                if evidence:
                    os.makedirs(evidence, exist_ok=True)
                    for n in os.listdir(d.SAVED):
                        if n.startswith(key):
                            shutil.copyfile(os.path.join(d.SAVED, n), os.path.join(evidence, n))
                problems.append(f"{name} is on hold after a reboot: {why[-1]} {e['kept']}")
    return problems


def main():
    volimod, trials, seconds = sys.argv[1], int(sys.argv[2]), float(sys.argv[3])
    d.private_setup()
    subprocess.run(["mount", "-t", "tmpfs", "-o", f"size={STATE_SIZE},mode=0755", "state", d.STATE], check=True)
    rng = random.Random(int(os.environ.get("CAMPAIGN_SEED", "1")))
    daemon = d.start_for_campaign(volimod)
    if daemon is None:
        return 1
    disks = make_disks(rng)
    last_good = {}
    for name, key in disks.items():
        answer = d.ask({"request": "save", "disk": name})
        if not answer or answer.get("answer") != "disk":
            print(f"{name}: the first save failed: {answer}")
            return 1
        last_good[name] = d.fingerprint(mount_of(key))

    passed = failed = 0
    counts = {"save ok": 0, "save failed": 0, "state ok": 0, "state failed": 0, "reboots": 0,
              "disk full while saved": 0, "left .tar.new": 0}
    messages = set()
    started = time.monotonic()
    for trial in range(trials):
        if time.monotonic() - started > seconds:
            break
        problems = []
        kind = "damaged" if trial % 10 == 9 else rng.choice(["save", "save", "state", "disk-fills", "reboot"])
        name = rng.choice(sorted(disks))
        key = disks[name]
        point = mount_of(key)
        if kind == "save":
            change_files(point, rng)
            before = copies_of(key)
            # Leave room for none, some or all of the new copy.
            fill_state(rng.choice([0, STATE_RESERVE]) + rng.randrange(0, 12 << 20))
            answer = d.ask({"request": "save", "disk": name})
            unfill()
            if answer and answer.get("problem") == "copies-on-hold":
                counts["on hold"] = counts.get("on hold", 0) + 1
            elif answer and answer.get("answer") == "disk":
                counts["save ok"] += 1
                last_good[name] = d.fingerprint(point)
            else:
                counts["save failed"] += 1
                text = reason(answer)
                messages.add(re.sub(r"[0-9a-f]{32}", "{key}", text))
                if not CLEAR.match(text):
                    problems.append(f"unclear failure: {answer}")
                after = copies_of(key)
                if after != before:
                    problems.append(f"a failed save changed the copies: {sorted(before)} -> {sorted(after)}")
                if os.path.exists(os.path.join(d.SAVED, f"{key}.tar.new")):
                    counts["left .tar.new"] += 1
        elif kind == "state":
            status = d.ask({"request": "status"}) or {}
            entry = next(e for e in status.get("startup", []) if e.get("key") == key)
            copies = entry["spec"].get("copies", 2)
            with open(os.path.join(d.STATE, "startup.json"), "rb") as f:
                text_before = f.read()
            fill_state(rng.choice([0, rng.randrange(0, len(text_before) + 1), 1 << 20]))
            answer = d.ask({"request": "configure", "disk": name, "change": {"copies": 3 if copies == 2 else 2}})
            with open(os.path.join(d.STATE, "startup.json"), "rb") as f:
                text_after = f.read()
            status = d.ask({"request": "status"}) or {}
            now = next((e for e in status.get("startup", []) if e.get("key") == key), {}).get("spec", {}).get("copies")
            unfill()
            problems += d.state_files_whole()
            if answer and answer.get("answer") == "disk":
                counts["state ok"] += 1
                if text_after == text_before:
                    problems.append("a change answered done but startup.json did not change")
            else:
                counts["state failed"] += 1
                text = reason(answer)
                messages.add(text)
                if not CLEAR.match(text):
                    problems.append(f"unclear failure: {answer}")
                if text_after != text_before:
                    problems.append("a failed change still changed startup.json")
                if now != copies:
                    problems.append(f"a refused change still shows: copies {copies} -> {now}")
        elif kind == "disk-fills":
            counts["disk full while saved"] += 1
            stop = threading.Event()

            def grow():
                with open(os.path.join(point, "growing.bin"), "ab") as f:
                    while not stop.is_set():
                        try:
                            f.write(os.urandom(64 << 10))
                            f.flush()
                        except OSError:
                            time.sleep(0.001)
                            f.seek(0)
                            f.truncate(0)
            writer = threading.Thread(target=grow)
            writer.start()
            time.sleep(0.05)
            answer = d.ask({"request": "save", "disk": name})
            stop.set()
            writer.join()
            os.unlink(os.path.join(point, "growing.bin"))
            moving_saved = bool(answer) and answer.get("answer") == "disk"
            if not moving_saved:
                text = reason(answer)
                messages.add(text)
                if not CLEAR.match(text):
                    problems.append(f"unclear failure: {answer}")
            # The copy is of a moving target: settle with a save of the disk at rest.
            answer = d.ask({"request": "save", "disk": name})
            if answer and answer.get("answer") == "disk":
                last_good[name] = d.fingerprint(point)
            else:
                # The last copy is then the one of the moving target, whose
                # files no fingerprint taken here matches.
                if moving_saved:
                    last_good[name] = None
                if not CLEAR.match(reason(answer)):
                    problems.append(f"the save after the disk settled failed: {answer}")
        elif kind == "reboot":
            counts["reboots"] += 1
            problems += reboot(daemon, disks, last_good)
            # A disk left on hold is let go on with what it has, so the
            # trials after it test saving again.
            status = d.ask({"request": "status"}) or {}
            for e in status.get("startup", []):
                if e.get("kept", {}).get("onHold"):
                    other = e["spec"]["name"]
                    d.ask({"request": "keep-current", "disk": other})
                    change_files(mount_of(disks[other]), rng)
                    if (d.ask({"request": "save", "disk": other}) or {}).get("answer") == "disk":
                        last_good[other] = d.fingerprint(mount_of(disks[other]))
        else:
            # A damaged last copy: cut short, then made unreadable (a link the
            # daemon must not follow), each brought back at a reboot.
            last = os.path.join(d.SAVED, f"{key}.tar")
            if os.path.exists(last):
                keep = os.path.join(d.SCRATCH, f"{key}.tar.whole")
                shutil.copyfile(last, keep)
                for damage in ("cut", "link"):
                    if damage == "cut":
                        os.truncate(last, os.path.getsize(last) // 2)
                    else:
                        os.unlink(last)
                        os.symlink(keep, last)
                    before = set(os.listdir(d.SAVED))
                    daemon.kill(signal.SIGKILL)
                    d.unmount_all_disks()
                    started_at = log_size(daemon)
                    if not daemon.start():
                        problems.append("the daemon did not start with a damaged copy")
                        break
                    time.sleep(0.5)
                    log = log_since(daemon, started_at)
                    if f"the saved files of {name} did not come back, and its copies are kept" not in log:
                        problems.append(f"no clear message for a damaged copy ({damage}): {log[-300:]}")
                    status = d.ask({"request": "status"}) or {}
                    entry = next((e for e in status.get("startup", []) if e.get("key") == key), {})
                    if not entry.get("kept", {}).get("onHold"):
                        problems.append(f"a damaged copy ({damage}) did not put {name} on hold")
                    gone = before - set(os.listdir(d.SAVED))
                    if gone:
                        problems.append(f"copies lost after a failed bring-back: {gone}")
                    if not serving():
                        problems.append("the daemon stopped serving")
                    # The last good copy is still there: put it back and restore it.
                    os.unlink(last)
                    shutil.copyfile(keep, last)
                    answer = d.ask({"request": "restore-copy", "disk": name, "number": 1, "force": True})
                    if not answer or answer.get("answer") != "disk":
                        problems.append(f"the whole copy did not come back: {answer}")
                    elif last_good[name] is not None and d.fingerprint(mount_of(key)) != last_good[name]:
                        problems.append("the whole copy came back with other files")
                if os.environ.get("CAMPAIGN_VERBOSE"):
                    print("DEBUG", sha(keep) == sha(last), os.path.getsize(keep), os.path.getsize(last),
                          sorted(os.listdir(d.SAVED)), os.statvfs(d.STATE).f_bavail * 4096, flush=True)
                os.unlink(keep)
        if not serving():
            problems.append("the daemon stopped serving")
            if not daemon.start():
                print("the daemon is gone: " + daemon.log_tail())
                return 1
        if os.environ.get("CAMPAIGN_VERBOSE"):
            print(f"trial {trial}: {kind} {name}: {counts}", flush=True)
        if problems:
            failed += 1
            print(f"trial {trial} ({kind} {name}): " + "; ".join(problems))
        else:
            passed += 1
    print(f"full file systems: {passed + failed} trials in {time.monotonic() - started:.0f} s: {counts}")
    for text in sorted(messages):
        print(f"  message: {text}")
    daemon.kill(signal.SIGKILL)
    print(f"{passed} passed, {failed} failed")
    return 0 if failed == 0 else 1


sys.exit(main())
