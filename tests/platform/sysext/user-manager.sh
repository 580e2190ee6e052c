#!/usr/bin/env bash
# A real systemd user manager for one test, kept apart from everything else.
#
# user-manager.sh start GROUP   runs `systemd --user` (exec, so its pid is ours) in a
#                               control group GROUP of its own, in a mount namespace of
#                               its own; the caller passes HOME, XDG_* and
#                               DBUS_SESSION_BUS_ADDRESS. It starts only
#                               orvane-test.target, which the caller writes into its
#                               unit folder, so nothing of the machine's user units runs.
# user-manager.sh cleanup GROUP stops, by pid, whatever is left in GROUP (only
#                               processes the manager started) and removes GROUP.
#
# Exits 77 with the reason on stderr where no user manager can run: no systemd, no
# mount namespaces, no control group to give it.
#
# Why the namespace: a manager that finds no /run/systemd/system believes the
# machine was not booted with systemd and refuses to run; inside its own mount
# namespace a tmpfs there says otherwise without touching the machine's /run.
# Why the control group: a manager places its units in groups under its own, so
# two managers in the same group would stop each other's processes.
set -euo pipefail
action=$1
group=$2

hierarchies() {
  if [ -f /sys/fs/cgroup/cgroup.controllers ]; then
    echo /sys/fs/cgroup
  else
    [ -d /sys/fs/cgroup/unified ] && echo /sys/fs/cgroup/unified
    [ -d /sys/fs/cgroup/systemd ] && echo /sys/fs/cgroup/systemd
  fi
  true
}

skip() { echo "user-manager.sh: $*" >&2; exit 77; }

case "$action" in
start)
  manager=/lib/systemd/systemd
  [ -x "$manager" ] || skip "no systemd at $manager"
  command -v unshare >/dev/null || skip "no unshare"
  unshare -m true 2>/dev/null || skip "cannot make a mount namespace (needs CAP_SYS_ADMIN)"
  found=0
  for h in $(hierarchies); do
    mkdir "$h/$group" 2>/dev/null || skip "cannot make the control group $h/$group"
    echo $$ >"$h/$group/cgroup.procs" 2>/dev/null || skip "cannot enter the control group $h/$group"
    found=1
  done
  [ "$found" -eq 1 ] || skip "no control group hierarchy under /sys/fs/cgroup"
  # shellcheck disable=SC2016
  exec unshare -m --propagation private /bin/sh -c '
    if [ ! -d /run/systemd/system ]; then
      mount -t tmpfs -o mode=0755 tmpfs /run/systemd && mkdir /run/systemd/system || exit 77
    fi
    exec "$0" --user --unit=orvane-test.target
  ' "$manager"
  ;;
cleanup)
  for h in $(hierarchies); do
    [ -d "$h/$group" ] || continue
    for _ in 1 2 3; do
      pids=$(find "$h/$group" -name cgroup.procs -exec cat {} + 2>/dev/null || true)
      [ -n "$pids" ] || break
      # shellcheck disable=SC2086
      kill -TERM $pids 2>/dev/null || true
      sleep 0.5
      pids=$(find "$h/$group" -name cgroup.procs -exec cat {} + 2>/dev/null || true)
      # shellcheck disable=SC2086
      [ -z "$pids" ] || kill -KILL $pids 2>/dev/null || true
    done
    find "$h/$group" -depth -type d -exec rmdir {} + 2>/dev/null || true
  done
  ;;
*) echo "usage: $0 start|cleanup GROUP" >&2; exit 2 ;;
esac
