"""Power cut at any moment: the daemon's state folder lies on crashfs, users
change, save, eject, bring back, rename, re-count and remove kept startup
disks while the daemon also stops and starts, and the power is cut at a
random moment: crashfs keeps what was durable and a random part of the rest,
every disk is gone as after a reboot, and the daemon starts on what survived.
Then every acknowledged change must hold: the state files read whole, each
kept disk comes back with the files of its last acknowledged save or of a
later one (or is on hold with every copy whole), a removed startup disk stays
removed, a rename and a change of copies hold, and the copy of the last
acknowledged save is still there, whole, as is every other copy."""
import os
import random
import shutil
import signal
import subprocess
import sys
import tarfile
import threading
import time

sys.path.insert(0, os.path.dirname(__file__))
import daemon as d  # noqa: E402

DISKS = 3
SIZE = 16 << 20
CUTS = os.path.join(d.SCRATCH, "cuts")


def fill(root, rng):
    """New files for a disk: a few small ones rewritten or removed, one
    larger, a folder and a link."""
    os.makedirs(os.path.join(root, "docs"), exist_ok=True)
    for _ in range(rng.randrange(1, 6)):
        with open(os.path.join(root, "docs", f"f{rng.randrange(12)}"), "wb") as f:
            f.write(rng.randbytes(rng.randrange(1, 40000)))
    if rng.random() < 0.3:
        names = os.listdir(os.path.join(root, "docs"))
        if names:
            os.unlink(os.path.join(root, "docs", rng.choice(names)))
    with open(os.path.join(root, "large.bin"), "wb") as f:
        f.write(rng.randbytes(rng.randrange(100000, 400000)))
    link = os.path.join(root, "latest")
    if os.path.lexists(link):
        os.unlink(link)
    os.symlink(f"docs/f{rng.randrange(12)}", link)


class Kept:
    """What the campaign knows of one kept startup disk."""

    def __init__(self, key, name, copies, fingerprint, copy_id):
        self.key = key
        self.name = name  # as last acknowledged
        self.names = {name}  # the acknowledged name and those of renames in flight
        self.copies = {copies}  # likewise for the copies setting
        self.saved = fingerprint  # files of the last acknowledged save (or of the bring-back)
        self.later = set()  # files of saves tried since, not acknowledged
        self.copy_id = copy_id  # About id of the copy of the last acknowledged save
        self.saves_since = 0  # saves tried since then (rotation may drop that copy past copies+1)
        self.removed = False  # startup-remove acknowledged
        self.removing = False  # startup-remove sent
        self.told = []  # the requests sent and their answers, shown when a check fails


def copy_files(key):
    saved = d.SAVED
    if not os.path.isdir(saved):
        return []
    return sorted(n for n in os.listdir(saved) if n.startswith(key + ".") and n.endswith(".tar"))


def whole_copy(path):
    """None when the archive reads to its end with its About record first,
    else what is wrong."""
    try:
        with tarfile.open(path, "r:") as tar:
            first = True
            for member in tar:
                if first and member.name not in (".volimo-copy", "./.volimo-copy"):
                    return f"its first entry is {member.name}"
                first = False
                if member.isfile():
                    tar.extractfile(member).read()
        return None
    except (tarfile.TarError, OSError, EOFError) as e:
        return str(e)


def newest_copy_id(name):
    answer = d.ask({"request": "copies", "disk": name})
    if answer and answer.get("answer") == "copies" and answer.get("copies"):
        return answer["copies"][0].get("id")
    return None


def point_of(key):
    for point, _ in d.volimo_mounts():
        if d.disk_key(point) == key:
            return point
    return None


def acked(answer, kind):
    return bool(answer) and answer.get("answer") == kind


# False from the moment the power is cut until the next world runs.
world_powered = [True]


def asked(kept, request):
    """A request about `kept`, remembered with its answer."""
    answer = d.ask(request)
    if not world_powered[0]:
        answer = None  # no answer comes once the power is gone
    shown = "no answer" if not answer else answer.get("answer")
    if answer and answer.get("answer") == "refused":
        problem = answer.get("problem")
        shown += f" {problem.get('code') if isinstance(problem, dict) else problem}"
        if problem == "failed":
            shown += f" ({answer.get('reason', answer.get('message', ''))})"
    kept.told.append(f"{request['request']} {request.get('change', '')} -> {shown}")
    if not answer:
        time.sleep(0.05)  # the daemon is stopping, starting or gone with the power
    return answer


class World:
    """One crashfs over the state folder, the daemon on it, the kept disks."""

    def __init__(self, volimod, crashfs, rng):
        self.volimod = volimod
        self.crashfs = crashfs
        self.rng = rng
        self.fs = None
        self.out = None
        self.daemon = None
        self.disks = []
        self.count = 0
        self.backing = None
        # Every daemon started since the last cut (a stop pass starts one
        # while the cut may come), and the lock under which they are.
        self.daemons = []
        self.daemons_lock = threading.Lock()
        self.powered = True
        # Held while files are written onto the disks, and by a stop pass
        # while it looks at what the disks hold: what it saves is then known.
        self.files_lock = threading.Lock()

    def mount(self, backing):
        self.backing = backing
        self.count += 1
        self.out = os.path.join(CUTS, f"{self.count}")
        os.makedirs(self.out)
        kind = self.rng.choice(["none", "all", "random", "random", "random"])
        self.kind = kind
        self.fs = subprocess.Popen([self.crashfs, backing, d.STATE, self.out, kind, str(self.rng.randrange(1 << 60))],
                                   stdout=subprocess.PIPE)
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            with open("/proc/self/mountinfo") as f:
                if any(f" {d.STATE} " in line and "fuse.crashfs" in line for line in f):
                    return True
            time.sleep(0.01)
        return False

    def start_daemon(self):
        with self.daemons_lock:
            if not self.powered:
                return False
            self.daemon = d.Daemon(self.volimod)
            self.daemons.append(self.daemon)
        if not self.daemon.start():
            return False
        d.ask({"request": "save-interval", "minutes": 0})
        return True

    def cut(self):
        """The power goes: crashfs writes what survives, the daemon dies,
        every disk is gone. Returns the folder that survived."""
        with self.daemons_lock:
            self.powered = False
            world_powered[0] = False
        self.fs.send_signal(signal.SIGUSR1)
        said = self.fs.stdout.readline()
        # crashfs goes first: a daemon dying closes its files, and a close
        # waits for an answer that only the end of crashfs gives.
        self.fs.kill()
        self.fs.wait()
        self.fs.stdout.close()
        for daemon in self.daemons:
            daemon.kill(signal.SIGKILL)
        self.daemons = []
        d.unmount_all_disks()
        subprocess.run(["umount", "-l", d.STATE], stderr=subprocess.DEVNULL, check=False)
        # /run is a fresh tmpfs after a reboot: no disk folder is left.
        shutil.rmtree(d.MEDIA, ignore_errors=True)
        os.makedirs(d.MEDIA)
        shutil.rmtree(self.backing, ignore_errors=True)
        self.powered = True
        return self.out if said.startswith(b"cut ") else None

    def stop_pass(self, delay):
        """The daemon stops as at shutdown (every changed kept disk saved)
        and starts again over the disks still mounted."""
        time.sleep(delay)
        with self.files_lock:
            for kept in self.disks:
                point = point_of(kept.key)
                if point:
                    try:
                        kept.later.add(d.fingerprint(point))
                    except OSError:
                        continue  # the power went and the disk with it
                    kept.saves_since += 1
            with self.daemons_lock:
                daemon = self.daemon if self.powered else None
            if daemon:
                daemon.kill(signal.SIGTERM)
        try:
            self.start_daemon()
        except (OSError, AttributeError):
            pass  # the power went while it started

    def fresh(self):
        """An empty state folder and DISKS new kept disks, saved once."""
        if self.fs and self.fs.poll() is None:
            self.fs.kill()
            self.fs.wait()
            self.fs.stdout.close()
        for daemon in self.daemons:
            daemon.kill(signal.SIGKILL)
        self.daemons = []
        d.unmount_all_disks()
        subprocess.run(["umount", "-l", d.STATE], stderr=subprocess.DEVNULL, check=False)
        shutil.rmtree(CUTS, ignore_errors=True)
        backing = os.path.join(CUTS, "fresh")
        os.makedirs(backing)
        if not self.mount(backing) or not self.start_daemon():
            return False
        self.disks = []
        for _ in range(DISKS):
            if not self.create():
                return False
        return True

    def create(self):
        name = f"K{self.rng.randrange(1 << 30):x}"
        answer = d.ask({"request": "create", "startup": True,
                        "spec": {"name": name, "size": SIZE, "access": "all", "keepFiles": True, "copies": 2}})
        if not acked(answer, "disk") or not world_powered[0]:
            return False
        point = point_of(answer["key"])
        self.disks.append(Kept(answer["key"], name, 2, d.fingerprint(point), None))
        return True


def work(world, kept, rng, stop, ops):
    """One user's changes to one disk, one after another, until the cut
    (which takes the disks away under it)."""
    while not stop.is_set() and not kept.removing:
        try:
            one_change(world, kept, rng, ops)
        except OSError:
            time.sleep(0.01)


def one_change(world, kept, rng, ops):
    choices = ["save", "save", "save", "eject", "rename", "copies", "restore"]
    if not point_of(kept.key):
        choices = ["make"]
    if rng.random() < 0.03:
        choices = ["remove"]
    op = rng.choice(choices)
    ops[op] = ops.get(op, 0) + 1
    name = kept.name
    if op == "save":
        point = point_of(kept.key)
        if not point:
            return
        with world.files_lock:
            fill(point, rng)
            files = d.fingerprint(point)
        kept.later.add(files)
        kept.saves_since += 1
        if acked(asked(kept, {"request": "save", "disk": name}), "disk"):
            kept.saved, kept.later, kept.saves_since = files, set(), 0
            kept.copy_id = newest_copy_id(name)
    elif op == "eject":
        point = point_of(kept.key)
        if not point:
            return
        # Saved only when changed by the daemon's own measure: whether it
        # was shows in the newest copy.
        files = d.fingerprint(point)
        kept.later.add(files)
        kept.saves_since += 1
        if acked(asked(kept, {"request": "eject", "disk": name, "force": True}), "done"):
            newest = newest_copy_id(name)
            if newest != kept.copy_id:
                kept.saved, kept.later, kept.saves_since, kept.copy_id = files, set(), 0, newest
    elif op == "make":
        asked(kept, {"request": "startup-create", "disk": name})
    elif op == "rename":
        new = f"K{rng.randrange(1 << 30):x}"
        kept.names.add(new)
        answer = asked(kept, {"request": "configure", "disk": name, "change": {"name": new}})
        if acked(answer, "disk"):
            kept.name, kept.names = new, {new}
        elif answer and answer.get("answer") == "refused":
            kept.names.discard(new)
    elif op == "copies":
        n = rng.choice([2, 3])
        had = n in kept.copies
        kept.copies.add(n)
        answer = asked(kept, {"request": "configure", "disk": name, "change": {"copies": n}})
        if acked(answer, "disk"):
            kept.copies = {n}
        elif answer and answer.get("answer") == "refused" and not had:
            kept.copies.discard(n)
    elif op == "restore":
        # The files of an earlier copy come onto the disk, and the user
        # asked for them: the next save or pass may keep them as the newest.
        if acked(asked(kept, {"request": "restore-copy", "disk": name, "number": 2, "force": True}), "disk"):
            point = point_of(kept.key)
            if point:
                kept.later.add(d.fingerprint(point))
                kept.saves_since += 1
    elif op == "remove":
        kept.removing = True
        if acked(asked(kept, {"request": "startup-remove", "disk": name}), "done"):
            kept.removed = True


def check(world, reboot_status):
    """What must hold after the daemon started on what survived the cut."""
    problems = list(d.state_files_whole())
    entries = {e.get("key"): e for e in reboot_status.get("startup", [])}
    for kept in world.disks:
        entry = entries.get(kept.key)
        if kept.removed:
            if entry:
                problems.append(f"{kept.name}: removed with success, and back")
            continue
        if entry is None:
            if not kept.removing:
                problems.append(f"{kept.name}: its startup entry is gone")
            continue
        name = entry["spec"]["name"]
        if name not in kept.names:
            problems.append(f"{kept.name}: came back named {name}, not one of {sorted(kept.names)}")
        if entry["spec"].get("copies", 2) not in kept.copies:
            problems.append(f"{kept.name}: keeps {entry['spec'].get('copies')} copies, not {sorted(kept.copies)}")
        names = copy_files(kept.key)
        for copy in names:
            wrong = whole_copy(os.path.join(d.SAVED, copy))
            if wrong:
                problems.append(f"{kept.name}: copy {copy} is not whole: {wrong}")
        on_hold = entry.get("kept", {}).get("onHold")
        point = point_of(kept.key)
        if on_hold:
            continue  # every copy whole is checked above
        if not point:
            problems.append(f"{kept.name}: not made again")
            continue
        files = d.fingerprint(point)
        if files != kept.saved and files not in kept.later:
            problems.append(f"{kept.name}: came back with files of no save since the last acknowledged one")
        if kept.copy_id is not None and kept.saves_since <= min(kept.copies):
            ids = []
            answer = d.ask({"request": "copies", "disk": name}) or {}
            ids = [c.get("id") for c in answer.get("copies", [])]
            if kept.copy_id not in ids:
                problems.append(f"{kept.name}: the copy of its last acknowledged save is gone ({len(ids)} copies)")
    if problems:
        for kept in world.disks:
            problems.append(f"\n  {kept.name} ({kept.key[:8]}) was told: " + ", ".join(
                t for t in kept.told if not t.endswith("no answer") or "name" in t))
    return problems


def settle(world, reboot_status):
    """After a passing check: what survived is the new starting point."""
    disks = []
    for entry in reboot_status.get("startup", []):
        point = point_of(entry["key"])
        if not point:
            continue
        name = entry["spec"]["name"]
        disks.append(Kept(entry["key"], name, entry["spec"].get("copies", 2), d.fingerprint(point),
                          newest_copy_id(name)))
    world.disks = disks
    while len(world.disks) < DISKS:
        if not world.create():
            return False
    return True


def wait_for_startup(limit=30.0):
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        status = d.ask({"request": "status"})
        if status and status.get("answer") == "status":
            if all(e.get("mounted") and not e.get("making") for e in status.get("startup", [])):
                return status
        time.sleep(0.05)
    return None


def main():
    volimod, crashfs, cuts, seconds = sys.argv[1], sys.argv[2], int(sys.argv[3]), float(sys.argv[4])
    d.private_setup()
    rng = random.Random(int(os.environ.get("CAMPAIGN_SEED", "1")))
    world = World(volimod, crashfs, rng)
    if not world.fresh():
        print("the first world could not be made:\n" + (world.daemon.log_tail() if world.daemon else ""))
        return 1
    passed = failed = 0
    ops = {}
    kinds = {}
    stops = 0
    started = time.monotonic()
    for trial in range(cuts):
        if time.monotonic() - started > seconds:
            break
        stop = threading.Event()
        workers = [threading.Thread(target=work, args=(world, k, random.Random(rng.random()), stop, ops))
                   for k in world.disks]
        if rng.random() < 0.3:
            workers.append(threading.Thread(target=lambda: world.create() and None))
            ops["create"] = ops.get("create", 0) + 1
        for w in workers:
            w.start()
        if rng.random() < 0.2:
            stops += 1
            workers.append(threading.Thread(target=world.stop_pass, args=(rng.uniform(0, 1.0),)))
            workers[-1].start()
        time.sleep(rng.uniform(0.05, 1.5))
        cut_kind = world.kind
        kinds[cut_kind] = kinds.get(cut_kind, 0) + 1
        survived = world.cut()
        stop.set()
        for w in workers:
            w.join()
        world_powered[0] = True
        problems = []
        if survived is None:
            problems.append("crashfs could not cut")
        elif not world.mount(survived):
            problems.append("crashfs did not mount what survived")
        elif not world.start_daemon():
            problems.append("the daemon did not start on what survived:\n" + world.daemon.log_tail())
        status = None if problems else wait_for_startup()
        if not problems and status is None:
            status = d.ask({"request": "status"}) or {}
            problems.append(f"the startup disks were not made again: {status.get('startup')}\n{world.daemon.log_tail()}")
        if not problems:
            problems = check(world, status)
        if not problems and not settle(world, status):
            problems.append("new disks could not be made")
        if problems:
            failed += 1
            print(f"cut {trial} ({cut_kind}): " + "; ".join(problems), flush=True)
            if not world.fresh():
                print("no fresh world could be made")
                break
        else:
            passed += 1
    elapsed = time.monotonic() - started
    print(f"power-cut campaign: {passed + failed} cuts in {elapsed:.0f} s ({stops} with a stop pass before); "
          f"cuts kept {kinds}; operations in flight or done: {ops}")
    if world.fs and world.fs.poll() is None:
        world.fs.kill()
        world.fs.wait()
    for daemon in world.daemons:
        daemon.kill(signal.SIGKILL)
    subprocess.run(["umount", "-l", d.STATE], stderr=subprocess.DEVNULL, check=False)
    print(f"{passed} passed, {failed} failed")
    return 0 if failed == 0 else 1


sys.exit(main())
