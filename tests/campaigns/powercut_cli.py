"""Power cut under the command line's own files: a user's home folder lies on
crashfs while the user saves and removes templates, exports and imports
settings and saves a disk into a file, and the power is cut at a random
moment. Each of those files must then be one the user had whole before (or
the one being written, whole), never a mix, a piece or nothing where a file
was. Started by powercut.py's caller with the same arguments."""
import json
import os
import random
import shutil
import signal
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(__file__))
import daemon as d  # noqa: E402

USER, UID = "pcuser", 4731
HOME = os.path.join(d.SCRATCH, USER)
SETTINGS = ".config/quorvane-memvane"
FILES = [f"{SETTINGS}/templates.json", f"{SETTINGS}/settings.json", f"{SETTINGS}/redirects.json",
         "export.json", "disk.save"]
CUTS = os.path.join(d.SCRATCH, "cli-cuts")


def as_user(volimo, *args, stdin=None):
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": HOME, "NO_COLOR": "1"}
    return subprocess.Popen(["setpriv", f"--reuid={UID}", f"--regid={UID}", "--init-groups", volimo, *args],
                            env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=sys.stderr if os.environ.get("CAMPAIGN_VERBOSE") else subprocess.DEVNULL,
                            cwd="/")


def read(path):
    try:
        with open(path, "rb") as f:
            return f.read()
    except FileNotFoundError:
        return None


def whole_json(content):
    try:
        json.loads(content.decode("utf-8"))
        return True
    except (ValueError, UnicodeDecodeError):
        return False


def main():
    volimod, volimo, crashfs = (os.path.realpath(p) for p in sys.argv[1:4])
    cuts, seconds = int(sys.argv[4]), float(sys.argv[5])
    d.private_setup(users=[(USER, UID)])
    rng = random.Random(int(os.environ.get("CAMPAIGN_SEED", "1")))
    daemon = d.Daemon(volimod)
    if not daemon.start():
        print("the daemon did not start:\n" + daemon.log_tail())
        return 1
    os.makedirs(HOME, exist_ok=True)
    os.chown(HOME, UID, UID)
    if as_user(volimo, "create", "-s", "16M", "-n", "U").wait() != 0:
        print("the user's disk was not made")
        return 1
    with open(os.path.join(d.volimo_mounts()[0][0], "note"), "w") as f:
        f.write("kept\n")
    backing = os.path.join(CUTS, "start")
    os.makedirs(os.path.join(backing, SETTINGS))
    with open(os.path.join(backing, SETTINGS, "settings.json"), "w") as f:
        f.write('{"theme": "first"}')
    for folder, dirs, files in os.walk(os.path.join(backing, ".config")):
        for name in [folder] + [os.path.join(folder, n) for n in files]:
            os.chown(name, UID, UID)
    os.chown(backing, UID, UID)
    imports = os.path.join(d.SCRATCH, "imports")
    os.makedirs(imports)
    os.chown(imports, UID, UID)
    base = os.path.join(imports, "base.json")
    if as_user(volimo, "settings", "export", base).wait() != 0:
        print("the user's settings were not exported")
        return 1
    with open(base) as f:
        exported = json.load(f)

    passed = failed = 0
    ops, done = {}, {}
    started = time.monotonic()
    for trial in range(cuts):
        if time.monotonic() - started > seconds:
            break
        out = os.path.join(CUTS, str(trial))
        os.makedirs(out)
        kind = rng.choice(["none", "all", "random", "random"])
        fs = subprocess.Popen([crashfs, backing, HOME, out, kind, str(rng.randrange(1 << 60))], stdout=subprocess.PIPE)
        while not any(f" {HOME} " in line and "fuse.crashfs" in line for line in open("/proc/self/mountinfo")):
            time.sleep(0.01)
        seen = {name: {read(os.path.join(HOME, name))} for name in FILES}
        existed = {name: read(os.path.join(HOME, name)) is not None for name in FILES}
        deadline = time.monotonic() + rng.uniform(0.05, 2.0)
        running = None
        while time.monotonic() < deadline:
            op = rng.choice(["template-save", "template-remove", "export", "import", "save"])
            ops[op] = ops.get(op, 0) + 1
            k = rng.randrange(4)
            if op == "template-save":
                running = as_user(volimo, "template", "save", "U", f"T{k}")
            elif op == "template-remove":
                running = as_user(volimo, "template", "remove", f"T{k}")
            elif op == "export":
                running = as_user(volimo, "settings", "export", os.path.join(HOME, "export.json"))
            elif op == "import":
                path = os.path.join(imports, f"{trial}-{k}.json")
                with open(path, "w") as f:
                    json.dump(dict(exported, preferences={"theme": f"t{trial}-{k}"}), f)
                os.chmod(path, 0o644)
                running = as_user(volimo, "settings", "import", path)
            else:
                running = as_user(volimo, "save", "U", os.path.join(HOME, "disk.save"), "--no-encryption", "--force")
            while running.poll() is None and time.monotonic() < deadline:
                time.sleep(0.005)
            if running.poll() is None:
                break
            if running.returncode == 0:
                done[op] = done.get(op, 0) + 1
            running = None
            for name in FILES:
                seen[name].add(read(os.path.join(HOME, name)))
        fs.send_signal(signal.SIGUSR1)
        said = fs.stdout.readline()
        # What the live folder held at the cut: a file renamed into place
        # before it, whole when the program writes as it should.
        for name in FILES:
            live = read(os.path.join(backing, name))
            if live is not None and (not name.endswith(".json") or whole_json(live)):
                seen[name].add(live)
        fs.kill()
        fs.wait()
        fs.stdout.close()
        if running:
            running.kill()
            running.wait()
        subprocess.run(["umount", "-l", HOME], check=False)
        problems = [] if said.startswith(b"cut ") else ["crashfs could not cut"]
        for name in FILES:
            now = read(os.path.join(out, name))
            if now is None and existed[name] and None not in seen[name]:
                problems.append(f"{name} is gone")
            elif now is not None and now not in seen[name]:
                problems.append(f"{name} is neither an old one nor the new one whole ({len(now)} bytes, "
                                f"{'JSON' if whole_json(now) else 'not JSON'})")
        shutil.rmtree(backing, ignore_errors=True)
        backing = out
        if problems:
            failed += 1
            print(f"command-line cut {trial} ({kind}): " + "; ".join(problems), flush=True)
        else:
            passed += 1
    print(f"command-line power cuts: {passed + failed} in {time.monotonic() - started:.0f} s; commands started: {ops}, succeeded: {done}")
    daemon.kill(signal.SIGKILL)
    print(f"{passed} passed, {failed} failed")
    return 0 if failed == 0 else 1


sys.exit(main())
