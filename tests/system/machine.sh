# A Debian machine with a real systemd, booted in a container, for the
# system tests; sourced by tests/system/run.
#
# The root is made once with debootstrap and kept in $root_cache (made again
# when missing or when the packages it needs changed). Each run boots an
# overlay of it, so the cached root is never written: the run's changes, and
# a reboot's survivors, live in the run's upper folder. systemd-nspawn boots
# it under a pseudo-terminal (`script`), which its interactive console needs
# where the host has no system bus of its own to register with; commands run
# inside through nsenter into the namespaces of the container's init.

root_cache=${VOLIMO_TEST_ROOT_CACHE:-/var/cache/volimo-test-root}
root_dir=$root_cache/root
# What a desktop-less Debian 12 machine with logins needs, and what the
# package depends on beyond that (so that installing it needs no download).
root_packages=systemd,dbus,systemd-sysv,libpam-systemd,sudo,adduser,libfmt9,libssl3,libsystemd0
machine_path=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin

# Makes the root unless the cached one is current; two runs at once wait for
# each other here. Returns 1 when debootstrap fails (its log is kept).
make_root() {
  mkdir -p "$root_cache"
  (
    flock 9
    [ -f "$root_dir/.volimo-test-root" ] && [ "$(cat "$root_dir/.volimo-test-root")" = "$root_packages" ] && exit 0
    echo "system tests: making the Debian 12 root in $root_dir (once; a few minutes)"
    rm -rf "$root_dir.new"
    debootstrap --variant=minbase --include="$root_packages" bookworm "$root_dir.new" \
      "${DEBIAN_MIRROR:-http://deb.debian.org/debian}" >"$root_cache/debootstrap.log" 2>&1 || exit 1
    # The container's console is the only terminal a login comes through.
    echo "$root_packages" >"$root_dir.new/.volimo-test-root"
    rm -rf "$root_dir"
    mv "$root_dir.new" "$root_dir"
  ) 9>"$root_cache/lock"
}

# The run's overlay of the root, in this process's private mount namespace.
make_overlay() {
  mkdir -p "$run_dir/upper" "$run_dir/work" "$run_dir/merged"
  mount -t overlay overlay -o "lowerdir=$root_dir,upperdir=$run_dir/upper,workdir=$run_dir/work" "$run_dir/merged"
}

# Boots the machine and waits for its start to end. Sets $init, the PID of
# the container's systemd. The console's output goes to console.log; what is
# written to descriptor 3 is typed on it.
boot_machine() {
  [ -p "$run_dir/console.in" ] || mkfifo "$run_dir/console.in"
  exec 3<>"$run_dir/console.in"
  script -qfec "systemd-nspawn -q -D $run_dir/merged -b --register=no --keep-unit --console=interactive -M $machine" \
    -a "$run_dir/console.log" <&3 >/dev/null 2>&1 &
  script_pid=$!
  init=
  for _ in $(seq 300); do
    nspawn_pid=$(pgrep -P "$script_pid" -x systemd-nspawn || true)
    if [ -n "$nspawn_pid" ]; then
      for pid in $(pgrep -P "$nspawn_pid" || true); do
        [ "$(cat "/proc/$pid/comm" 2>/dev/null)" = systemd ] && init=$pid
      done
    fi
    [ -n "$init" ] && break
    machine_runs || break
    sleep 0.1
  done
  [ -n "$init" ] || return 1
  # "running", or "degraded" with a failed unit; the checks tell them apart.
  # Until systemd listens on its socket, systemctl cannot even wait.
  for _ in $(seq 360); do
    state=$(timeout 180 nsenter -t "$init" -a systemctl is-system-running --wait 2>/dev/null || true)
    case $state in running|degraded) return 0 ;; esac
    machine_runs || return 1
    sleep 0.5
  done
  return 1
}

# Runs a command in the machine as root, with a clean environment.
in_machine() {
  nsenter -t "$init" -a env -i PATH="$machine_path" LANG=C.UTF-8 TERM=dumb "$@"
}

# Runs a command in the machine as the test user.
as_tester() {
  in_machine runuser -u tester -- env HOME=/home/tester XDG_RUNTIME_DIR=/run/user/"$tester_uid" "$@"
}

# Whether the machine's console (script, and nspawn below it) still runs;
# one that ended is a zombie until it is waited for.
machine_runs() {
  [ -n "${script_pid:-}" ] && [ -e "/proc/$script_pid" ] && ! grep -q '^State:.*zombie' "/proc/$script_pid/status" 2>/dev/null
}

# Waits up to 60 seconds for the console to have said $1 more than $2 times.
console_says() {
  for _ in $(seq 600); do
    [ "$(grep -c -- "$1" "$run_dir/console.log")" -gt "$2" ] && return 0
    sleep 0.1
  done
  return 1
}

# Logs a user in on the machine's console, the test user unless $2 names
# another (each one's password is its name), runs the shell line $1 there
# and logs out.
console_login() {
  user=${2:-tester}
  prompts=$(grep -c -- "login: " "$run_dir/console.log")
  asked=$(grep -c -- "Password: " "$run_dir/console.log")
  # A new prompt first: the getty may have printed its own before the log
  # was read, or the last login may still be ending.
  printf '\n' >&3
  console_says "login: " "$prompts" || return 1
  printf '%s\n' "$user" >&3
  console_says "Password: " "$asked" || return 1
  printf '%s\n' "$user" >&3
  sleep 2
  printf '%s; exit\n' "$1" >&3
}

# Waits up to $1 seconds for the machine's systemd to end.
wait_machine_end() {
  for _ in $(seq $(($1 * 10))); do
    machine_runs || { wait "$script_pid" 2>/dev/null || true; return 0; }
    sleep 0.1
  done
  return 1
}

# Reboots the machine: systemd stops every unit in its order, nspawn ends,
# and the same overlay boots again (what a reboot leaves on disk stays;
# every RAM disk is gone).
reboot_machine() {
  in_machine systemctl reboot >/dev/null 2>&1 || true
  wait_machine_end 300 || return 1
  boot_machine
}

# Ends the machine, by force when it does not power off in time.
stop_machine() {
  [ -n "${script_pid:-}" ] || return 0
  if machine_runs; then
    [ -n "${init:-}" ] && in_machine systemctl poweroff >/dev/null 2>&1 || true
    if ! wait_machine_end 120; then
      [ -n "${nspawn_pid:-}" ] && kill -KILL "$nspawn_pid" 2>/dev/null
      wait_machine_end 10 || kill -KILL "$script_pid" 2>/dev/null || true
    fi
  fi
  script_pid=
}
