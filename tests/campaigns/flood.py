"""Flood: 8 users with 8 clients each send every request kind, valid and
invalid, as fast as they can, while their disks are made, saved and ejected;
a ninth, quiet user asks for the status now and then. Every second the
daemon's descriptors, threads and resident memory are sampled from /proc.
Passes when every answer is well formed, nothing grows (descriptors and
threads back to where they were once the flood ends, memory flat within
10 %), no status of the quiet user waits more than a second, and the
connection limits hold: the 9th connection of one user and the 65th of all
are closed unanswered while another user is still served."""
import json
import multiprocessing as mp
import os
import random
import socket
import statistics
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(__file__))
import daemon as d  # noqa: E402

USERS = [(f"vflood{i}", 62001 + i) for i in range(8)]
QUIET = ("vquiet", 62100)
ANSWERS = {"status", "disk", "done", "history", "copies", "refused"}


def become(uid):
    os.setgroups([])
    os.setresgid(uid, uid, uid)
    os.setresuid(uid, uid, uid)


def catalogue(rng, me, other):
    """One request: raw bytes, what a well formed answer may be, and how long
    the client takes to send it."""
    name = f"F{rng.randrange(4)}"
    disk = rng.choice([name, name, f"/run/media/{me}/{name}", f"G{rng.randrange(2)}", other, rng.randrange(200)])
    kinds = [
        {"request": "status"},
        {"request": "create", "spec": {"name": name, "size": rng.choice([1 << 20, 4 << 20]), "access": "me",
                                       "keepFiles": rng.random() < 0.5, "copies": rng.randrange(4)},
         "startup": rng.random() < 0.5, "free_name": False},
        {"request": "eject", "disk": disk, "force": rng.random() < 0.5},
        {"request": "erase", "disk": disk, "without_folders": rng.random() < 0.5},
        {"request": "make-folders", "disk": disk},
        {"request": "resize", "disk": disk, "size": rng.choice([1 << 20, 2 << 20, 1 << 62, 0])},
        {"request": "configure", "disk": disk, "change": {"name": f"F{rng.randrange(4)}", "copies": rng.randrange(3)}},
        {"request": "configure-if-no-copies", "disk": disk, "change": {"startup": rng.random() < 0.5,
                                                                      "keepFiles": rng.random() < 0.5}},
        {"request": "startup-add", "disk": disk},
        {"request": "startup-remove", "disk": disk},
        {"request": "startup-remove-if-no-copies", "disk": disk},
        {"request": "startup-remove-if-idle", "disk": disk, "key": "%032x" % rng.getrandbits(128)},
        {"request": "startup-create", "disk": disk},
        {"request": "history", "hours": rng.choice([1, 24, 4000000000])},
        {"request": "save", "disk": disk},
        {"request": "copies", "disk": disk},
        {"request": "restore-copy", "disk": disk, "number": rng.randrange(4), "force": True},
        {"request": "keep-current", "disk": disk},
        {"request": "save-interval", "minutes": rng.choice([0, 5, 10, 30, 15])},
    ]
    roll = rng.random()
    if roll < 0.85:
        body = rng.choice(kinds)
        body["version"] = 1
        return json.dumps(body).encode(), ANSWERS, 0
    if roll < 0.89:
        return rng.randbytes(rng.randrange(1, 300)), {"refused"}, 0
    if roll < 0.92:
        return b'{"version":2,"request":"status"}', {"refused"}, 0
    if roll < 0.95:
        return b'{"version":1,"request":"nothing"}', {"refused"}, 0
    if roll < 0.97:
        return b'{"version":1,"request":"status","pad":"' + b"x" * 70000 + b'"}', {"refused"}, 0
    if roll < 0.99:
        return b'{"version":1,"request":"eject","disk":null}', {"refused"}, 0
    # A client that sends half and then says nothing for a while.
    return b'{"version":1,"requ', {"refused"}, rng.uniform(0.5, 3)


def one(payload, pause, timeout=40.0):
    """The answer's bytes, or the error when none came. A request too long
    for the daemon is cut short: the send then fails once the daemon has
    answered and closed, and the answer is read all the same."""
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.settimeout(timeout)
    chunks = []
    try:
        s.connect(d.SOCKET)
        try:
            s.sendall(payload)
            if pause:
                time.sleep(pause)
            else:
                s.shutdown(socket.SHUT_WR)
        except (BrokenPipeError, ConnectionResetError):
            pass
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            chunks.append(chunk)
        return b"".join(chunks)
    except ConnectionResetError as e:
        # The daemon closed with part of a too-long request unread.
        return b"".join(chunks) if chunks else e
    except OSError as e:
        return e
    finally:
        s.close()


def flood_user(uid, me, other, until, results):
    become(uid)
    counts = {"answers": 0, "bad": 0, "unanswered": 0, "errors": 0, "kinds": {}}
    bad = []
    lock = threading.Lock()

    def client(seed):
        rng = random.Random(seed)
        while time.time() < until:
            payload, allowed, pause = catalogue(rng, me, other)
            raw = one(payload, pause)
            with lock:
                if isinstance(raw, ConnectionResetError):
                    # Turned away over a limit before the whole request was sent.
                    counts["unanswered"] += 1
                    continue
                if isinstance(raw, Exception):
                    counts["errors"] += 1
                    what = f"error {type(raw).__name__} {getattr(raw, 'errno', '')}"
                    counts["kinds"][what] = counts["kinds"].get(what, 0) + 1
                    continue
                if raw == b"":
                    counts["unanswered"] += 1
                    continue
                try:
                    answer = json.loads(raw)
                    ok = answer.get("version") == 1 and answer.get("answer") in allowed
                except ValueError:
                    ok = False
                if ok:
                    counts["answers"] += 1
                    if answer.get("problem") == "failed":
                        counts.setdefault("failed_reasons", set()).add(str(answer.get("reason"))[:160])
                    kind = answer["answer"] if answer["answer"] != "refused" else "refused " + str(answer.get("problem"))
                    counts["kinds"][kind] = counts["kinds"].get(kind, 0) + 1
                else:
                    counts["bad"] += 1
                    if len(bad) < 5:
                        bad.append((payload[:120].decode(errors="replace"), raw[:200].decode(errors="replace")))
    threads = [threading.Thread(target=client, args=(uid * 100 + i,)) for i in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    counts["bad_examples"] = bad
    results.put((me, counts))


def quiet_user(until, results):
    become(QUIET[1])
    waits, unanswered = [], 0
    while time.time() < until:
        started = time.monotonic()
        raw = one(b'{"version":1,"request":"status"}', 0, timeout=30)
        waited = time.monotonic() - started
        if isinstance(raw, Exception) or raw == b"":
            unanswered += 1
        else:
            waits.append(waited)
        time.sleep(0.2)
    results.put(("quiet", {"waits": waits, "unanswered": unanswered}))


def sample(pid):
    with open(f"/proc/{pid}/status") as f:
        fields = dict(line.split(":", 1) for line in f if ":" in line)
    rss = int(fields["VmRSS"].split()[0]) * 1024
    threads = int(fields["Threads"])
    fds = len(os.listdir(f"/proc/{pid}/fd"))
    return rss, threads, fds


def hold(uid, count, ready, release):
    """Opens `count` connections as `uid` that say nothing, until told."""
    become(uid)
    held = []
    for _ in range(count):
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        s.connect(d.SOCKET)
        held.append(s)
    ready.put(len(held))
    release.get()
    for s in held:
        s.close()


def probe(uid, results):
    become(uid)
    raw = one(b'{"version":1,"request":"status"}', 0, timeout=15)
    results.put(b"" if isinstance(raw, Exception) else raw)


def held(users_counts):
    """Connections that say nothing, `n` for each `uid`, open at once."""
    ctx = mp.get_context("fork")
    ready, release, procs = ctx.Queue(), ctx.Queue(), []
    for uid, n in users_counts:
        p = ctx.Process(target=hold, args=(uid, n, ready, release))
        p.start()
        procs.append(p)
    for _ in procs:
        ready.get(timeout=10)
    time.sleep(0.3)  # the daemon has counted them
    return procs, release


def let_go(procs, release):
    for _ in procs:
        release.put(None)
    for p in procs:
        p.join()
    time.sleep(0.5)  # the daemon has seen them close


def fill_waiting_threads():
    """The daemon keeps up to 16 serving threads waiting between connections.
    More connections than that at once start them all before the first
    sample, so that only growth past them counts."""
    let_go(*held([(uid, 8) for _, uid in USERS[:3]]))


def limits_hold():
    """The 9th connection of a user and the 65th of all are closed
    unanswered; a connection of another user is served meanwhile."""
    ctx = mp.get_context("fork")
    problems = []

    def probe_as(uid):
        out = ctx.Queue()
        p = ctx.Process(target=probe, args=(uid, out))
        p.start()
        raw = out.get(timeout=20)
        p.join()
        return raw

    procs, release = held([(USERS[0][1], 8)])
    if probe_as(USERS[0][1]) != b"":
        problems.append("the 9th connection of a user was served")
    if b'"answer":"status"' not in probe_as(USERS[1][1]):
        problems.append("another user was not served while one user held 8 connections")
    let_go(procs, release)
    procs, release = held([(uid, 8) for _, uid in USERS])
    if probe_as(QUIET[1]) != b"":
        problems.append("the 65th connection was served")
    let_go(procs, release)
    if b'"answer":"status"' not in probe_as(QUIET[1]):
        problems.append("a connection after the limits fell was not served")
    return problems


def eject_every_disk():
    status = d.ask({"request": "status"}) or {}
    for disk in status.get("disks", []):
        d.ask({"request": "eject", "disk": disk["id"], "force": True})


def main():
    volimod, seconds = sys.argv[1], float(sys.argv[2])
    flooding = USERS[:int(sys.argv[3])] if len(sys.argv) > 3 else USERS
    d.private_setup(USERS + [QUIET])
    daemon = d.Daemon(volimod)
    if not daemon.start():
        print("the daemon did not start:\n" + daemon.log_tail())
        return 1
    pid = daemon.pid()
    # What the daemon opens once and keeps (the clock watch of the first
    # save) is open before the first sample.
    made = d.ask({"request": "create", "startup": True,
                  "spec": {"name": "Warm", "size": 1 << 20, "access": "all", "keepFiles": True}})
    d.ask({"request": "save", "disk": "Warm"})
    d.ask({"request": "eject", "disk": "Warm", "force": True})
    d.ask({"request": "startup-remove", "disk": "Warm"})
    if not made or made.get("answer") != "disk":
        print(f"the warm-up disk was not made: {made}")
        return 1
    fill_waiting_threads()
    time.sleep(1)
    base_rss, base_threads, base_fds = sample(pid)
    ctx = mp.get_context("fork")
    results = ctx.Queue()
    until = time.time() + seconds
    procs = [ctx.Process(target=flood_user, args=(uid, name, USERS[(i + 1) % 8][0], until, results))
             for i, (name, uid) in enumerate(flooding)]
    procs.append(ctx.Process(target=quiet_user, args=(until, results)))
    for p in procs:
        p.start()
    samples = []
    while time.time() < until:
        time.sleep(1)
        try:
            samples.append(sample(pid))
        except OSError:
            print("the daemon is gone:\n" + daemon.log_tail())
            return 1
    gathered = dict(results.get(timeout=120) for _ in procs)
    for p in procs:
        p.join()
    time.sleep(3)  # late connections end, threads exit
    disks_left = len(d.volimo_mounts())
    # Each disk holds a handle of its root; with the disks gone, so are they.
    eject_every_disk()
    # An ejected disk's handles close just after its answer, as its memory
    # is freed.
    time.sleep(1)
    end_rss, end_threads, end_fds = sample(pid)

    passed = failed = 0
    problems = []

    def check(ok, text):
        nonlocal passed, failed
        if ok:
            passed += 1
        else:
            failed += 1
            problems.append(text)

    total = {"answers": 0, "bad": 0, "unanswered": 0, "errors": 0}
    kinds = {}
    for name, _ in flooding:
        c = gathered[name]
        for k in total:
            total[k] += c[k]
        for k, v in c["kinds"].items():
            kinds[k] = kinds.get(k, 0) + v
        for example in c["bad_examples"]:
            problems.append(f"{name}: bad answer {example}")
    check(total["bad"] == 0, f"{total['bad']} answers were not well formed")
    check(total["errors"] == 0, f"{total['errors']} exchanges failed")
    if len(flooding) * 8 < 64:
        check(total["unanswered"] == 0, f"{total['unanswered']} connections within the limits were closed unanswered")
    quiet = gathered["quiet"]
    worst = max(quiet["waits"]) if quiet["waits"] else None
    check(worst is not None and worst <= 1.0, f"the quiet user's status waited up to {worst} s")
    if len(flooding) * 8 < 64:
        check(quiet["unanswered"] == 0, f"the quiet user went unanswered {quiet['unanswered']} times")
    rss = [s[0] for s in samples]
    quarter = max(1, len(rss) // 4)
    early = int(statistics.median(rss[quarter:2 * quarter]))
    late = int(statistics.median(rss[-quarter:]))
    check(late <= early * 1.10, f"memory grew from {early >> 10} KiB to {late >> 10} KiB")
    check(end_fds <= base_fds, f"descriptors grew from {base_fds} to {end_fds}")
    check(end_threads <= base_threads, f"threads grew from {base_threads} to {end_threads}")
    limit_problems = limits_hold()
    check(not limit_problems, "; ".join(limit_problems))
    after_rss, after_threads, after_fds = sample(pid)

    print(f"flood of {len(flooding) * 8} clients for {seconds:.0f} s ({disks_left} disks at the end): {total['answers']} answers ({total['answers'] / seconds:.0f}/s), "
          f"{total['unanswered']} unanswered, {total['bad']} bad, {total['errors']} failed")
    print(f"  answers: {dict(sorted(kinds.items(), key=lambda kv: -kv[1]))}")
    if quiet["waits"]:
        print(f"  quiet user's status: {len(quiet['waits'])} asked, median {statistics.median(quiet['waits']) * 1000:.0f} ms, "
              f"worst {worst * 1000:.0f} ms, {quiet['unanswered']} unanswered")
    reasons = set().union(*(gathered[name].get("failed_reasons", set()) for name, _ in flooding))
    for text in sorted(reasons):
        print(f"  refused failed: {text}")
    print("  RSS every 10 s (KiB): " + " ".join(str(s[0] >> 10) for s in samples[::10]))
    print(f"  daemon before: {base_rss >> 10} KiB, {base_threads} threads, {base_fds} descriptors")
    print(f"  during: RSS median {early >> 10} KiB (2nd quarter) -> {late >> 10} KiB (last quarter), "
          f"max {max(rss) >> 10} KiB; threads max {max(s[1] for s in samples)}; descriptors max {max(s[2] for s in samples)}")
    print(f"  after: {end_rss >> 10} KiB, {end_threads} threads, {end_fds} descriptors; "
          f"after the limit checks: {after_threads} threads, {after_fds} descriptors")
    for p in problems:
        print(f"  problem: {p}")
    if os.environ.get("CAMPAIGN_SHOW_FDS"):
        for fd in sorted(os.listdir(f"/proc/{pid}/fd"), key=int):
            try:
                print(f"  fd {fd}: {os.readlink(f'/proc/{pid}/fd/{fd}')}")
            except OSError:
                pass
        print(open(f"/proc/{pid}/status").read())
    daemon.kill()
    print(f"{passed} passed, {failed} failed")
    return 0 if failed == 0 else 1


sys.exit(main())
