"""What every reliability campaign shares: the private namespace it runs in,
the daemon it starts and kills, requests over the socket, and the look at
mounts and state files. Imported by the campaigns beside it, which their
scripts (tests/campaigns/*.sh) start inside `unshare -m`."""
import hashlib
import json
import os
import signal
import socket
import stat
import subprocess
import time

SOCKET = "/run/volimo/volimo.sock"
STATE = "/var/lib/volimo"
SAVED = os.path.join(STATE, "saved")
MEDIA = "/run/media"
SCRATCH = "/run/campaign"


def private_setup(users=()):
    """Fresh tmpfs over /run and /var/lib (the script is already in a private
    mount namespace, so nothing reaches the host), the media root, and a
    private user database holding `users` as (name, uid) pairs."""
    subprocess.run(["mount", "--make-rprivate", "/"], check=True)
    subprocess.run(["mount", "-t", "tmpfs", "campaign", "/run"], check=True)
    subprocess.run(["mount", "-t", "tmpfs", "campaign", "/var/lib"], check=True)
    os.makedirs(MEDIA, exist_ok=True)
    os.makedirs(STATE, exist_ok=True)
    os.makedirs(SCRATCH, exist_ok=True)
    if users:
        with open("/etc/passwd") as f:
            passwd = f.read()
        with open("/etc/group") as f:
            group = f.read()
        for name, uid in users:
            passwd += f"{name}:x:{uid}:{uid}:campaign user:/run/campaign/{name}:/bin/sh\n"
            group += f"{name}:x:{uid}:\n"
        for path, text in (("/etc/passwd", passwd), ("/etc/group", group)):
            copy = os.path.join(SCRATCH, os.path.basename(path))
            with open(copy, "w") as f:
                f.write(text)
            subprocess.run(["mount", "--bind", copy, path], check=True)


class Daemon:
    """volimod started as systemd would (readiness through NOTIFY_SOCKET)."""

    def __init__(self, path, log=os.path.join(SCRATCH, "volimod.log")):
        self.path = path
        self.log = log
        self.proc = None

    def start(self, limit=30.0):
        notify = os.path.join(SCRATCH, "notify")
        try:
            os.unlink(notify)
        except FileNotFoundError:
            pass
        listener = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        listener.bind(notify)
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "NOTIFY_SOCKET": notify}
        # CAMPAIGN_DAEMON_ENV="A=1 B=2" adds to the daemon's environment.
        env.update(kv.split("=", 1) for kv in os.environ.get("CAMPAIGN_DAEMON_ENV", "").split() if "=" in kv)
        with open(self.log, "ab") as log:
            self.proc = subprocess.Popen([self.path], stdin=subprocess.DEVNULL, stdout=log, stderr=log, env=env)
        listener.settimeout(0.1)
        deadline = time.monotonic() + limit
        try:
            while time.monotonic() < deadline:
                try:
                    if b"READY=1" in listener.recv(4096):
                        return True
                except socket.timeout:
                    if self.proc.poll() is not None:
                        return False
            return False
        finally:
            listener.close()

    def kill(self, sig=signal.SIGKILL):
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(sig)
        if self.proc:
            status = self.proc.wait()
            self.proc = None
            return status
        return None

    def pid(self):
        return self.proc.pid if self.proc else None

    def log_tail(self, lines=20):
        try:
            with open(self.log, errors="replace") as f:
                return "".join(f.readlines()[-lines:])
        except OSError:
            return ""


def start_for_campaign(volimod):
    """Starts the daemon with saves left to the campaign (no timer); None,
    with the reason printed, when it does not start."""
    daemon = Daemon(volimod)
    if not daemon.start():
        print("the daemon did not start:\n" + daemon.log_tail())
        return None
    ask({"request": "save-interval", "minutes": 0})
    return daemon


def exchange(payload, timeout=60.0):
    """Sends raw bytes as one request and gives back the raw answer (b"" when
    the daemon closed without a word), or None when the connection failed."""
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.settimeout(timeout)
    try:
        s.connect(SOCKET)
        s.sendall(payload)
        s.shutdown(socket.SHUT_WR)
        chunks = []
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            chunks.append(chunk)
        return b"".join(chunks)
    except OSError:
        return None
    finally:
        s.close()


def ask(request, timeout=60.0):
    """One request as a dict; the answer as a dict, or None."""
    body = dict(request)
    body["version"] = 1
    raw = exchange(json.dumps(body).encode(), timeout)
    if not raw:
        return None
    try:
        return json.loads(raw)
    except ValueError:
        return {"answer": "not-json", "raw": raw[:200].decode(errors="replace")}


def refused(answer):
    return answer is None or answer.get("answer") == "refused"


def volimo_mounts():
    """The daemon's disks in the mount table: (mount point, device) pairs."""
    out = []
    with open("/proc/self/mountinfo") as f:
        for line in f:
            left, _, right = line.partition(" - ")
            fields, after = left.split(), right.split()
            if len(after) >= 2 and after[0] == "tmpfs" and after[1] == "volimo":
                out.append((fields[4].replace("\\040", " "), fields[2]))
    return out


def disk_key(mount_point):
    try:
        return os.getxattr(mount_point, "trusted.volimo.key").decode()
    except OSError:
        return None


def unmount_all_disks():
    """What a reboot does to the disks: every one of them is gone."""
    for point, _ in reversed(volimo_mounts()):
        subprocess.run(["umount", "-l", point], check=False)


def state_files_whole():
    """Problems with "startup.json" and "save-intervals.json" (empty when both
    read as JSON of the right shape and nothing was set aside)."""
    problems = []
    names = os.listdir(STATE) if os.path.isdir(STATE) else []
    problems += [f"set aside: {n}" for n in names if n.endswith(".unreadable")]
    for name, kind in (("startup.json", list), ("save-intervals.json", dict)):
        path = os.path.join(STATE, name)
        if not os.path.exists(path):
            continue
        try:
            with open(path, "rb") as f:
                value = json.loads(f.read().decode("utf-8"))
            if not isinstance(value, kind):
                problems.append(f"{name} is no {kind.__name__}")
        except (ValueError, UnicodeDecodeError) as e:
            problems.append(f"{name} does not read: {e}")
    return problems


def temporary_files():
    """Files a write or save in flight leaves behind."""
    left = []
    for folder in (STATE, SAVED):
        if os.path.isdir(folder):
            left += [os.path.join(folder, n) for n in os.listdir(folder) if n.endswith(".new")]
    return left


def fingerprint(root):
    """Everything a user would call the disk's files: each entry's type, mode,
    owner, content, link target and which names share an inode, plus whether
    a file with holes still has them. Not times: a restore sets them anew."""
    h = hashlib.sha256()
    inodes = {}
    for folder, dirs, files in os.walk(root):
        dirs.sort()
        for name in sorted(dirs + files):
            path = os.path.join(folder, name)
            rel = os.path.relpath(path, root)
            st = os.lstat(path)
            h.update(f"{rel}\0{stat.S_IFMT(st.st_mode)}\0{stat.S_IMODE(st.st_mode)}\0{st.st_uid}\0".encode())
            if stat.S_ISLNK(st.st_mode):
                h.update(os.readlink(path).encode())
            elif stat.S_ISREG(st.st_mode):
                group = inodes.setdefault(st.st_ino, rel)
                h.update(f"link:{group}\0size:{st.st_size}\0holes:{st.st_blocks * 512 < st.st_size}\0".encode())
                with open(path, "rb") as f:
                    while True:
                        block = f.read(1 << 20)
                        if not block:
                            break
                        h.update(block)
    return h.hexdigest()
