# The system tests' checks, as a user or administrator of a Debian machine
# meets the package; sourced by tests/system/run, which boots the machine.
# Each check prints why it failed and returns 1; `check` counts them.

passed=0
failed=0
skipped=0

# Runs in this shell, not a subshell: a check may boot the machine again or
# learn what later checks use (the user's ID).
check() {
  name=$1
  shift
  check_started=$(date +%s)
  check_said=$run_dir/check-$((passed + failed)).out
  status=0
  "$@" >"$check_said" 2>&1 || status=$?
  if [ "$status" = 0 ]; then
    passed=$((passed + 1))
    echo "ok      $name ($(($(date +%s) - check_started)) s)"
  elif [ "$status" = 77 ]; then
    skipped=$((skipped + 1))
    echo "skipped $name: $(cat "$check_said")"
  else
    failed=$((failed + 1))
    echo "FAILED  $name ($(($(date +%s) - check_started)) s)"
    sed 's/^/        /' "$check_said"
  fi
}

fail() {
  echo "$*"
  return 1
}

# The kept startup disk of the test user, at a folder of the user's.
kept=/home/tester/kept

# Whether a RAM disk of the daemon is mounted at the folder.
disk_at() {
  [ "$(in_machine findmnt -n -t tmpfs -o SOURCE --mountpoint "$1")" = volimo ]
}

# The IDs of the machine's processes of that name (a minimal Debian has no
# pgrep).
pids_named() {
  in_machine sh -c 'for f in /proc/[0-9]*/comm; do [ "$(cat "$f" 2>/dev/null)" = "$1" ] && echo "${f%/comm}" | cut -d/ -f3; done; true' - "$1"
}

# Ends the machine's processes of that name and waits for them to be gone.
end_processes() {
  for pid in $(pids_named "$1"); do in_machine sh -c 'kill "$1"' - "$pid" 2>/dev/null || true; done
  for _ in $(seq 50); do [ -z "$(pids_named "$1")" ] && return 0; sleep 0.1; done
}

# ------------------------------------------------------------------ install

installs_and_runs() {
  said=$(in_machine apt-get install -y /root/volimo.deb 2>&1) || fail "apt-get install failed: $said" || return 1
  state=$(in_machine systemctl is-active volimo) || fail "volimo is $state after the install" || return 1
  pid=$(in_machine systemctl show -P MainPID volimo)
  [ "$(in_machine readlink "/proc/$pid/ns/mnt")" = "$(in_machine readlink /proc/1/ns/mnt)" ] ||
    fail "the daemon runs in a mount namespace other than PID 1's: its disks would be unseen" || return 1
  failed_units=$(in_machine systemctl --failed --no-legend --plain)
  [ -z "$failed_units" ] || fail "units failed: $failed_units"
}

# ------------------------------------------------------------------ a user

adds_the_user() {
  in_machine adduser --disabled-password --comment "" tester >/dev/null 2>&1 ||
    in_machine adduser --disabled-password --gecos "" tester >/dev/null || fail "adduser failed" || return 1
  printf 'tester:tester\n' | in_machine chpasswd || fail "chpasswd failed" || return 1
  tester_uid=$(in_machine id -u tester)
  media=$(in_machine sh -c 'if [ -d /run/media ]; then echo /run/media; else echo /media; fi')
}

user_makes_lists_and_ejects() {
  said=$(as_tester volimo create -s 64M -n Work --access me 2>&1) || fail "create: $said" || return 1
  as_tester sh -c "echo hello >$media/tester/Work/note" || fail "the disk cannot be written by its owner" || return 1
  listed=$(as_tester volimo list 2>&1) || fail "list: $listed" || return 1
  case $listed in *Work*) ;; *) fail "list does not show Work: $listed"; return 1 ;; esac
  said=$(as_tester volimo eject Work 2>&1) || fail "eject: $said" || return 1
  disk_at "$media/tester/Work" && fail "Work is still mounted after its eject"
  return 0
}

holds_the_sleep_inhibitor() {
  listed=$(in_machine systemd-inhibit --list --no-pager 2>&1)
  case $listed in *"Quorvane Memvane"*sleep*delay*) ;; *) fail "no delay inhibitor of the daemon: $listed" ;; esac
}

# The package's autopkgtest (debian/tests/control names it, needing root and
# a machine of its own): this machine is one.
passes_the_autopkgtest() {
  said=$(in_machine sh /root/smoke 2>&1) || fail "debian/tests/smoke: $said"
}

# ------------------------------------------------------------------ holders

# Programs that hold a disk in each way the daemon looks for, each a copy of
# a common program under a name of its own, since a holder is named by its
# process name. Each must be named by a refused eject, under the unit's
# hardening (the look reads other users' /proc entries, compares descriptors
# with kcmp, and enters network namespaces for sock_diag).
start_holder() {
  kind=$1
  folder=$media/tester/Hold
  case $kind in
    cwd)
      as_tester setsid -f sh -c "cd $folder && exec /usr/local/bin/hold-cwd 600" >/dev/null 2>&1 ;;
    mapping)
      as_tester sh -c "head -c 8192 /dev/zero >$folder/mapped"
      as_tester setsid -f /usr/local/bin/hold-map -e \
        'open(F, "<", $ARGV[0]) or die; syscall(9, 0, 4096, 1, 1, fileno(F), 0) > 0 or die; close F; sleep 600' \
        "$folder/mapped" >/dev/null 2>&1 ;;
    user-net)
      as_tester setsid -f unshare -r -n /usr/local/bin/hold-sock -MIO::Socket::UNIX -e \
        'my $s = IO::Socket::UNIX->new(Local => $ARGV[0], Listen => 1) or die; sleep 600' "$folder/own.sock" >/dev/null 2>&1 ;;
    service-net)
      in_machine systemd-run -q --unit=volimo-test-holder -p PrivateNetwork=yes -p User=tester \
        /usr/local/bin/hold-service -MIO::Socket::UNIX -e \
        'my $s = IO::Socket::UNIX->new(Local => $ARGV[0], Listen => 1) or die; sleep 600' "$folder/service.sock" ;;
  esac
}

names_each_holder() {
  in_machine sh -c 'cp /bin/sleep /usr/local/bin/hold-cwd; for n in map sock service; do cp /usr/bin/perl /usr/local/bin/hold-$n; done'
  said=$(as_tester volimo create -s 64M -n Hold --access me 2>&1) || fail "create: $said" || return 1
  result=0
  # A socket bound on the disk by a program in another network namespace is
  # named too: the user's own (user-net) and a service's with
  # PrivateNetwork=yes (service-net). The socket is kept in a variable: one
  # that is dropped at once is closed, and then nothing holds the disk.
  for kind in cwd mapping user-net service-net; do
    case $kind in cwd) program=hold-cwd ;; mapping) program=hold-map ;; user-net) program=hold-sock ;; *) program=hold-service ;; esac
    start_holder "$kind" || { echo "the $kind holder did not start"; result=1; continue; }
    for _ in $(seq 50); do [ -n "$(pids_named "$program")" ] && break; sleep 0.1; done
    sleep 1
    [ -n "$(pids_named "$program")" ] || { echo "$program ($kind) did not start or ended at once"; result=1; continue; }
    said=$(as_tester volimo eject Hold 2>&1) && { echo "eject went ahead while $program held the disk ($kind)"; result=1; break; }
    case $said in
      *"programs have files open on it ("*"$program"*) ;;
      *) echo "the refusal does not name $program ($kind): $said"; result=1 ;;
    esac
    in_machine systemctl stop volimo-test-holder 2>/dev/null || true
    end_processes "$program"
  done
  said=$(as_tester volimo eject Hold 2>&1) || { echo "eject with no holder left: $said"; result=1; }
  return $result
}

# ------------------------------------------------------------------ kept files

keeps_its_files_across_a_restart() {
  as_tester mkdir -p "$kept"
  said=$(as_tester volimo create -s 64M -m "$kept" --access me --startup --keep-files 2>&1) || fail "create: $said" || return 1
  as_tester sh -c "echo before the restart >$kept/kept" || fail "the kept disk cannot be written" || return 1
  in_machine systemctl restart volimo || fail "systemctl restart volimo failed" || return 1
  [ "$(in_machine systemctl is-active volimo)" = active ] || fail "volimo is not active after the restart" || return 1
  disk_at "$kept" || fail "the kept disk is not mounted after the restart" || return 1
  [ "$(in_machine cat "$kept/kept")" = "before the restart" ] || fail "its file changed across the restart" || return 1
  copies=$(in_machine find /var/lib/volimo/saved -type f)
  [ -n "$copies" ] || fail "the stop saved no copy into /var/lib/volimo/saved"
}

# What the reboot checks look at: a unit ordered after the daemon that
# records what it finds on the kept disk (readiness comes only once the
# startup disks are made), and programs in the test user's service manager
# and login session that write a last line on SIGTERM, two seconds late, as
# an editor or a database that saves as it ends.
prepares_the_reboot() {
  in_machine sh -c 'cat >/usr/local/bin/last-line' <<'EOF'
#!/bin/sh
# Writes "first" into the file, and "last" two seconds after SIGTERM. Like
# a program started to outlive its login, it ignores the hang-up.
trap '' HUP
trap 'sleep 2; echo last >>"$1"; exit 0' TERM
echo first >>"$1"
while :; do sleep 1 & wait $!; done
EOF
  in_machine chmod 755 /usr/local/bin/last-line
  in_machine sh -c 'cat >/etc/systemd/system/volimo-test-probe.service' <<EOF
[Unit]
After=volimo.service
[Service]
Type=oneshot
ExecStart=/bin/sh -c 'findmnt -n -t tmpfs -o SOURCE --mountpoint $kept >/run/volimo-test-probe; cat $kept/kept >>/run/volimo-test-probe'
[Install]
WantedBy=multi-user.target
EOF
  in_machine systemctl enable -q volimo-test-probe || fail "the probe unit cannot be enabled" || return 1
  in_machine loginctl enable-linger tester || fail "loginctl enable-linger failed" || return 1
  as_tester mkdir -p /home/tester/.config/systemd/user/default.target.wants
  as_tester sh -c 'cat >/home/tester/.config/systemd/user/last-line.service' <<EOF
[Service]
ExecStart=/usr/local/bin/last-line $kept/service-lines
[Install]
WantedBy=default.target
EOF
  as_tester ln -sf ../last-line.service /home/tester/.config/systemd/user/default.target.wants/last-line.service
  for _ in $(seq 100); do in_machine test -S "/run/user/$tester_uid/systemd/private" && break; sleep 0.1; done
  as_tester systemctl --user daemon-reload || fail "the user manager does not answer" || return 1
  as_tester systemctl --user start last-line || fail "the user service does not start" || return 1
  # A login on the machine's console, through its getty and login: logind
  # makes the session, whose scope is stopped at shutdown before the daemon.
  console_login "setsid -f /usr/local/bin/last-line $kept/session-lines" ||
    fail "the login on the console did not come (console: $(tail -c 400 "$run_dir/console.log"))" || return 1
  for _ in $(seq 50); do
    [ "$(in_machine cat "$kept/service-lines" "$kept/session-lines" 2>/dev/null)" = "first
first" ] && return 0
    sleep 0.1
  done
  fail "the programs did not write their first lines"
}

reboots() {
  reboot_machine || fail "the machine did not reboot (console: $(tail -n 20 "$run_dir/console.log"))"
}

brings_the_kept_disk_back() {
  disk_at "$kept" || fail "the kept disk is not mounted after the reboot" || return 1
  [ "$(in_machine cat "$kept/kept")" = "before the restart" ] || fail "its file did not come back"
}

# The log of changes (fanotify, outside systemd's groups of calls) works
# under the unit's system call filter: the daemon holds a group for the disk
# it made, so a save of an unchanged disk need not walk it.
watches_changes_under_the_filter() {
  # systemd-nspawn's own filter refuses fanotify to the container's services.
  case $(uname -m) in x86_64) number=300 ;; aarch64) number=262 ;; *) echo "fanotify's call number is not known here"; return 77 ;; esac
  made=$(in_machine systemd-run -q --wait --pipe perl -e "print syscall($number, 0x200, 0) >= 0 ? 'yes' : 'no'")
  [ "$made" = yes ] || { echo "this container refuses fanotify to every service"; return 77; }
  pid=$(in_machine systemctl show -P MainPID volimo)
  in_machine sh -c "ls -l /proc/$pid/fd" | grep -q 'anon_inode:\[fanotify\]' ||
    fail "the daemon holds no fanotify group: the unit's filter refused it"
}

is_ready_only_once_startup_disks_are_made() {
  probe=$(in_machine cat /run/volimo-test-probe 2>/dev/null)
  case $probe in *"before the restart"*) ;; *) fail "a unit ordered after volimo found no kept disk: \"$probe\"" ;; esac
}

lets_users_in_only_once_ready() {
  ready=$(in_machine systemctl show -P ActiveEnterTimestampMonotonic volimo)
  sessions=$(in_machine systemctl show -P ActiveEnterTimestampMonotonic systemd-user-sessions)
  [ "$ready" -gt 0 ] && [ "$ready" -le "$sessions" ] ||
    fail "logins were allowed ($sessions) before the daemon was ready ($ready)"
}

saves_what_programs_write_as_they_end() {
  result=0
  for file in service-lines session-lines; do
    lines=$(in_machine cat "$kept/$file" 2>/dev/null | tr '\n' ' ')
    case $lines in *last*) ;; *) echo "$file after the reboot: \"$lines\", without the line written at SIGTERM"; result=1 ;; esac
  done
  return $result
}

logs_at_its_priorities() {
  warnings=$(in_machine journalctl -b -q --no-pager -o cat _SYSTEMD_UNIT=volimo.service -p warning)
  [ -z "$warnings" ] || fail "warnings or errors of the daemon in a sound run: $warnings" || return 1
  info=$(in_machine journalctl -b -q --no-pager -o cat _SYSTEMD_UNIT=volimo.service -p info..info)
  case $info in *"made the startup disk "*) ;; *) fail "no line of a made startup disk at priority info: $info"; return 1 ;; esac
  case $info in *"<"[0-7]">"*) fail "a level prefix reached the journal's text: $info" ;; esac
}

# ------------------------------------------------------------------ put-right at a login

# A second user, who does not linger: only a login starts their service
# manager, and with it volimo-put-right. A folder of theirs is kept on a
# startup disk that does not keep its files, so the reboot makes the disk
# again empty and the link at the folder leads nowhere until it is put right.
visitor_folder=/home/visitor/.cache/pip

as_visitor() {
  in_machine runuser -u visitor -- env HOME=/home/visitor "$@"
}

# Whether the visitor's folder is a link that leads to a folder on the disk.
visitor_folder_on_disk() {
  in_machine sh -c 'test -L "$1" && test -d "$1" && case $(readlink -f "$1") in "$2"/*) ;; *) exit 1 ;; esac' \
    - "$visitor_folder" "$media/visitor/Cache"
}

keeps_a_folder_on_a_startup_disk() {
  in_machine adduser --disabled-password --comment "" visitor >/dev/null 2>&1 ||
    in_machine adduser --disabled-password --gecos "" visitor >/dev/null || fail "adduser failed" || return 1
  printf 'visitor:visitor\n' | in_machine chpasswd || fail "chpasswd failed" || return 1
  said=$(as_visitor volimo create -s 16M -n Cache --access me --startup 2>&1) || fail "create: $said" || return 1
  said=$(as_visitor volimo redirect add Cache pip 2>&1) || fail "redirect add: $said" || return 1
  visitor_folder_on_disk || fail "$visitor_folder does not lead to the disk: $(in_machine ls -l "$visitor_folder" 2>&1)"
}

# Nothing runs the command line as the visitor between the reboot and the
# login: what leads the folder to its disk again is the login.
puts_right_at_a_console_login() {
  in_machine test -L "$visitor_folder" || fail "the link at $visitor_folder is gone after the reboot" || return 1
  if visitor_folder_on_disk; then
    fail "$visitor_folder leads to the disk before any login: the disk was not made again empty"
    return 1
  fi
  # The session stays until the folder leads to the disk (a minute at most),
  # so that its end does not stop the user's service manager first.
  console_login 'for _ in $(seq 60); do test -d ~/.cache/pip && break; sleep 1; done' visitor ||
    fail "the login on the console did not come (console: $(tail -c 400 "$run_dir/console.log"))" || return 1
  for _ in $(seq 120); do
    visitor_folder_on_disk && return 0
    sleep 0.5
  done
  fail "after the login $visitor_folder does not lead to the disk: $(in_machine ls -l "$visitor_folder" 2>&1);" \
    "volimo-put-right: $(in_machine journalctl -b -q --no-pager -o cat _SYSTEMD_USER_UNIT=volimo-put-right.service 2>&1 | tail -n 5)"
}

# ------------------------------------------------------------------ apt

removes_keeping_disks_and_state() {
  said=$(in_machine apt-get remove -y volimo 2>&1) || fail "apt-get remove failed: $said" || return 1
  [ -n "$(pids_named volimod)" ] && fail "volimod runs after the removal" && return 1
  disk_at "$kept" || fail "the removal took the kept disk away" || return 1
  in_machine test -s /var/lib/volimo/startup.json || fail "the removal took /var/lib/volimo/startup.json away"
}

reinstalls_taking_disks_back() {
  said=$(in_machine apt-get install -y /root/volimo.deb 2>&1) || fail "apt-get install failed: $said" || return 1
  [ "$(in_machine systemctl is-active volimo)" = active ] || fail "volimo is not active after the reinstall" || return 1
  listed=$(as_tester volimo list 2>&1)
  case $listed in *kept*) ;; *) fail "the reinstalled daemon did not take the kept disk back: $listed" ;; esac
}

purges_its_state() {
  said=$(in_machine apt-get purge -y volimo 2>&1) || fail "apt-get purge failed: $said" || return 1
  case $said in *"volimo: /var/lib/volimo is removed"*) ;; *) fail "the purge did not say what it removes: $said"; return 1 ;; esac
  in_machine test -e /var/lib/volimo && fail "/var/lib/volimo is still there after the purge"
  return 0
}

run_checks() {
  check "the package installs and the daemon runs in PID 1's mount namespace" installs_and_runs
  check "a user made with adduser" adds_the_user
  check "the user makes, lists and ejects a disk" user_makes_lists_and_ejects
  check "the daemon holds a delay inhibitor of sleep" holds_the_sleep_inhibitor
  check "the autopkgtest smoke test: create, list, save, load, eject" passes_the_autopkgtest
  check "a refused eject names each kind of holder under the unit's hardening" names_each_holder
  check "systemctl restart volimo keeps a kept disk mounted and saves it" keeps_its_files_across_a_restart
  check "a user service and a login session program write as they run" prepares_the_reboot
  check "a user who does not linger keeps a folder on a startup disk" keeps_a_folder_on_a_startup_disk
  check "the machine reboots" reboots
  check "after a reboot the kept disk is back with its files" brings_the_kept_disk_back
  check "a console login leads the redirected folder to its disk again (volimo-put-right)" puts_right_at_a_console_login
  check "the daemon watches the kept disk's changes under the unit's system call filter" watches_changes_under_the_filter
  check "readiness comes once the startup disks are made" is_ready_only_once_startup_disks_are_made
  check "logins are allowed only once the daemon is ready" lets_users_in_only_once_ready
  check "what user programs write as they are stopped at shutdown is in the copy" saves_what_programs_write_as_they_end
  check "the journal holds the daemon's lines at their priorities" logs_at_its_priorities
  check "apt remove keeps the disks and the state" removes_keeping_disks_and_state
  check "a reinstall takes the disks back" reinstalls_taking_disks_back
  check "apt purge removes the state and says so" purges_its_state
}
