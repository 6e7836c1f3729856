"""Kill at any moment: kept startup disks are changed, an operation that
writes their copies or their entries is started, and the daemon gets SIGKILL
at a random moment of it. Half of the trials then take every disk away, as a
reboot does; the others restart the daemon over the disks still mounted.
After each restart every kept disk must be mounted once, with the files of
its last completed save or of the save in flight (or, when the disks stayed,
the files it had), the state files must be whole, and once the next save has
completed no temporary file may be left."""
import os
import random
import signal
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(__file__))
import daemon as d  # noqa: E402

DISKS = 3
SIZE = 48 << 20


def fill(root, gen, rng):
    """Changes a disk's files the way gen `gen` has them: a large file
    rewritten in part, many small files rewritten, added and removed, a file
    with holes, hard links, a symbolic link and a marker."""
    big = os.path.join(root, "big.bin")
    if not os.path.exists(big):
        with open(big, "wb") as f:
            f.write(rng.randbytes(6 << 20))
    with open(big, "r+b") as f:
        f.seek(rng.randrange(6 << 20))
        f.write(rng.randbytes(256 << 10))
    small = os.path.join(root, "small", f"d{gen % 4}")
    os.makedirs(small, exist_ok=True)
    for i in range(40):
        with open(os.path.join(small, f"f{rng.randrange(120)}"), "wb") as f:
            f.write(rng.randbytes(rng.randrange(1, 3000)))
    for folder, _, files in os.walk(os.path.join(root, "small")):
        for name in files:
            if rng.random() < 0.03:
                os.unlink(os.path.join(folder, name))
    sparse = os.path.join(root, "sparse.img")
    with open(sparse, "r+b" if os.path.exists(sparse) else "wb") as f:
        f.truncate(16 << 20)
        f.seek(rng.randrange(16) << 20)
        f.write(rng.randbytes(4096))
    link_a, link_b = os.path.join(root, "linked-a"), os.path.join(root, "linked-b")
    with open(link_a, "wb") as f:
        f.write(f"gen {gen}\n".encode() * 10)
    if not os.path.exists(link_b):
        os.link(link_a, link_b)
    symlink = os.path.join(root, "current")
    if os.path.lexists(symlink):
        os.unlink(symlink)
    os.symlink(f"small/d{gen % 4}", symlink)
    with open(os.path.join(root, "gen"), "w") as f:
        f.write(str(gen))


class Kept:
    def __init__(self, key, name):
        self.key = key
        self.name = name
        self.saves = []  # fingerprints of the settling saves, oldest first
        self.gen = 0
        # The files a save in flight at the last kill held: it may have
        # completed, and then it is the copy just below the last one.
        self.last_in_flight = None


def mounted_by_key():
    found = {}
    for point, _ in d.volimo_mounts():
        found.setdefault(d.disk_key(point), []).append(point)
    return found


def wait_for_disks(disks, limit=30.0):
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        status = d.ask({"request": "status"})
        if status and status.get("answer") == "status":
            entries = {e.get("key"): e for e in status.get("startup", [])}
            if all(entries.get(k.key, {}).get("mounted") and not entries[k.key].get("making") for k in disks):
                return True
        time.sleep(0.05)
    return False


def one_op(kept, op, rng):
    """Starts one operation on `kept`; returns what it may leave the disk
    holding besides the last completed save: ("save", live) when it saves
    the files now on the disk, ("restore", fingerprint) when it brings an
    earlier copy back."""
    ref = kept.name
    if op == "save":
        return {"request": "save", "disk": ref}, "save"
    if op == "eject":
        return {"request": "eject", "disk": ref, "force": True}, "save"
    if op == "rename":
        kept.pending_name = kept.name + "-b" if not kept.name.endswith("-b") else kept.name[:-2]
        return {"request": "configure", "disk": ref, "change": {"name": kept.pending_name}}, None
    if op == "resize":
        return {"request": "resize", "disk": ref, "size": rng.choice([SIZE, SIZE + (16 << 20)])}, None
    if op == "restore-copy":
        return {"request": "restore-copy", "disk": ref, "number": 2, "force": True}, "restore"
    return {"request": "configure", "disk": ref, "change": {"copies": rng.choice([2, 3])}}, None


def main():
    volimod, trials, seconds = sys.argv[1], int(sys.argv[2]), float(sys.argv[3])
    d.private_setup()
    rng = random.Random(int(os.environ.get("CAMPAIGN_SEED", "1")))
    daemon = d.start_for_campaign(volimod)
    if daemon is None:
        return 1
    disks = []
    for i in range(DISKS):
        answer = d.ask({"request": "create", "startup": True,
                        "spec": {"name": f"K{i}", "size": SIZE, "access": "all", "keepFiles": True, "copies": 2}})
        if not answer or answer.get("answer") != "disk":
            print(f"K{i} was not made: {answer}")
            return 1
        disks.append(Kept(answer["key"], f"K{i}"))

    passed = failed = 0
    kills = reboots = 0
    ops_seen = {}
    started = time.monotonic()
    for trial in range(trials):
        if time.monotonic() - started > seconds:
            break
        problems = []
        where = mounted_by_key()
        # Settle: every disk saved whole, so its copies are known.
        for kept in disks:
            point = where[kept.key][0]
            kept.gen += 1
            fill(point, kept.gen, rng)
            answer = d.ask({"request": "save", "disk": kept.name})
            if not answer or answer.get("answer") != "disk":
                problems.append(f"{kept.name}: the settling save failed: {answer}")
            kept.saves.append(d.fingerprint(point))
        left = d.temporary_files()
        if left:
            problems.append(f"temporary files after completed saves: {left}")
        # Change files, start operations, kill.
        live, in_flight, chosen = {}, {}, {}
        for kept in disks:
            point = where[kept.key][0]
            kept.gen += 1
            fill(point, kept.gen, rng)
            live[kept.key] = d.fingerprint(point)
        workers = []
        for kept in rng.sample(disks, rng.randrange(1, DISKS + 1)):
            op = rng.choice(["save", "save", "eject", "rename", "resize", "restore-copy", "startup"])
            request, effect = one_op(kept, op, rng)
            chosen[kept.key] = op
            ops_seen[op] = ops_seen.get(op, 0) + 1
            if effect == "save":
                in_flight[kept.key] = live[kept.key]
            elif effect == "restore":
                # Copy 2: the save in flight at the last kill, when it
                # completed, else the settling save before this one.
                in_flight[kept.key] = [f for f in (kept.last_in_flight, kept.saves[-2] if len(kept.saves) >= 2 else None) if f]
            workers.append(threading.Thread(target=d.ask, args=(request,)))
        for w in workers:
            w.start()
        time.sleep(rng.choice([rng.uniform(0, 0.02), rng.uniform(0, 0.15), rng.uniform(0, 0.6)]))
        daemon.kill(signal.SIGKILL)
        kills += 1
        for w in workers:
            w.join()
        reboot = rng.random() < 0.5
        if reboot:
            reboots += 1
            d.unmount_all_disks()
        problems += d.state_files_whole()
        if not daemon.start():
            problems.append("the daemon did not start again:\n" + daemon.log_tail())
            print(f"trial {trial}: " + "; ".join(problems))
            return 1
        if not wait_for_disks(disks):
            problems.append("some startup disk is not mounted after the restart")
        status = d.ask({"request": "status"}) or {}
        names = {e.get("key"): e.get("spec", {}).get("name") for e in status.get("startup", [])}
        where = mounted_by_key()
        points = [p for p, _ in d.volimo_mounts()]
        if len(points) != len(set(points)):
            problems.append(f"a folder has two disks: {sorted(points)}")
        for kept in disks:
            kept.name = names.get(kept.key, kept.name)
            there = where.get(kept.key, [])
            if len(there) != 1:
                problems.append(f"{kept.name} is mounted {len(there)} times: {there}")
                continue
            now = d.fingerprint(there[0])
            allowed = {kept.saves[-1]: "last save"}
            flight = in_flight.get(kept.key)
            for f in flight if isinstance(flight, list) else [flight] if flight else []:
                allowed.setdefault(f, "the operation in flight")
            if not reboot:
                allowed.setdefault(live[kept.key], "the files it had")
            if now not in allowed:
                gen = open(os.path.join(there[0], "gen")).read() if os.path.exists(os.path.join(there[0], "gen")) else "none"
                problems.append(f"{kept.name} ({chosen.get(kept.key, 'no op')}, {'reboot' if reboot else 'crash'}) "
                                f"came back with other files (gen file {gen}, last saved gen {kept.gen - 1})")
            if status:
                for e in status.get("startup", []):
                    if e.get("key") == kept.key and e.get("kept", {}).get("onHold"):
                        problems.append(f"{kept.name} is on hold: {e.get('kept')}")
        for kept in disks:
            flight = in_flight.get(kept.key)
            kept.last_in_flight = flight if isinstance(flight, str) else None
        if problems:
            failed += 1
            print(f"trial {trial}: " + "; ".join(problems))
            # Start the next trial from what is there now.
            for kept in disks:
                d.ask({"request": "keep-current", "disk": kept.name})
        else:
            passed += 1
    elapsed = time.monotonic() - started
    print(f"kill campaign: {kills} kills ({reboots} with the disks taken away) in {elapsed:.0f} s; "
          f"operations in flight: {ops_seen}")
    daemon.kill(signal.SIGTERM)
    print(f"{passed} passed, {failed} failed")
    return 0 if failed == 0 else 1


sys.exit(main())
