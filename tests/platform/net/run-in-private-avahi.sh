#!/usr/bin/env bash
# run-in-private-avahi.sh <command> [args...]
#
# Runs the command in a network namespace of its own that holds only `lo`, with a
# private D-Bus bus and a private avahi-daemon restricted to `lo`. The host's
# system bus, its avahi-daemon and its interfaces are never touched: the daemon
# talks to our bus only, its pid file and socket live on a tmpfs of its own, and
# mDNS cannot leave the namespace.
#
# The command sees:
#   DBUS_SYSTEM_BUS_ADDRESS  the private bus (libavahi-client honours it)
#   ORVANE_PRIVATE_AVAHI=1   the marker the loopback tests insist on
#   ORVANE_AVAHI_CTL         a script: `stop` kills the daemon (by its pid) and waits
#                            until it is gone, `start` starts a fresh one and waits
#                            for its start-up to complete
#   ORVANE_AVAHI_HOSTNAME    the daemon's host name
#
# Needs root (or CAP_SYS_ADMIN and CAP_NET_ADMIN). When the namespaces cannot be
# made it fails loudly; ORVANE_ALLOW_NO_NETNS=1 turns that into exit code 77
# ("skipped") for machines where that is expected.
# Everything started here is stopped by its recorded pid on exit.
set -euo pipefail
# shellcheck disable=SC1091
source "$(cd "$(dirname "${BASH_SOURCE[0]}")/../../.." && pwd)/scripts/lib/private-services.sh"

[ $# -ge 1 ] || { echo "usage: $0 <command> [args...]" >&2; exit 2; }
self=$(readlink -f "$0")

if [ "${ORVANE_PRIVATE_AVAHI_INNER:-}" != 1 ]; then
  if ! unshare -n -m --propagation private true 2>/dev/null; then
    if [ "${ORVANE_ALLOW_NO_NETNS:-0}" = 1 ]; then
      echo "run-in-private-avahi: cannot create network and mount namespaces; skipped (ORVANE_ALLOW_NO_NETNS=1)" >&2
      exit 77
    fi
    echo "run-in-private-avahi: FAILED: cannot create network and mount namespaces (run as root, or set" \
      "ORVANE_ALLOW_NO_NETNS=1 to skip these tests on purpose)" >&2
    exit 1
  fi
  exec unshare -n -m --propagation private env ORVANE_PRIVATE_AVAHI_INNER=1 bash "$self" "$@"
fi

# From here on we are inside the new namespaces.
unset ORVANE_PRIVATE_AVAHI_INNER
T=$(mktemp -d /tmp/orvane-avahi-lo.XXXXXX)
bus_pid=""

log() { echo "run-in-private-avahi: $*" >&2; }
show_logs() { for f in "$T"/*.log; do [ -s "$f" ] && { log "--- $f"; tail -30 "$f" >&2; }; done; true; }


teardown() {
  local rc=$?
  trap '' INT TERM  # a second signal must not cut the teardown short
  [ -f "$T/avahi.pid" ] && stop_pid "$(cat "$T/avahi.pid")"
  stop_pid "$bus_pid"
  [ "$rc" -ne 0 ] && [ "$rc" -ne 77 ] && show_logs
  rm -rf "$T"
  exit "$rc"
}
trap teardown EXIT
trap 'exit 130' INT TERM

ip link set lo up
# The mDNS socket joins 224.0.0.251 on lo; lo has no MULTICAST flag by default.
ip link set lo multicast on

host_name="orvane-lo-$$"
cat >"$T/avahi.conf" <<EOF
[server]
host-name=$host_name
use-ipv4=yes
use-ipv6=no
allow-interfaces=lo
enable-dbus=yes
ratelimit-interval-usec=1000000
ratelimit-burst=1000
[wide-area]
enable-wide-area=no
[publish]
publish-workstation=no
publish-hinfo=no
publish-addresses=yes
[reflector]
enable-reflector=no
[rlimits]
EOF

# A bus that activates nothing: no service directories, so only what we start is on it.
write_bus_config "$T/bus.conf" "$T/bus" system

dbus-daemon --config-file="$T/bus.conf" --nofork --nopidfile </dev/null >"$T/dbus.log" 2>&1 &
bus_pid=$!
for _ in $(seq 200); do [ -S "$T/bus" ] && break; kill -0 "$bus_pid" 2>/dev/null || break; sleep 0.05; done
[ -S "$T/bus" ] || { log "FAILED: the private bus did not come up"; exit 1; }
export DBUS_SYSTEM_BUS_ADDRESS="unix:path=$T/bus"

# The daemon control script. The daemon runs in a mount namespace of its own with a
# fresh tmpfs on /run, so its fixed-path pid file and socket never meet the host's.
cat >"$T/avahictl" <<EOF
#!/usr/bin/env bash
set -euo pipefail
T='$T'
case "\${1:-}" in
start)
  : >"\$T/avahi.log"
  DBUS_SYSTEM_BUS_ADDRESS='$DBUS_SYSTEM_BUS_ADDRESS' unshare -m --propagation private sh -c \\
    'mount -t tmpfs none /run && mkdir -p /run/avahi-daemon && exec avahi-daemon -f "\$1" --no-drop-root --no-chroot --no-rlimits' \\
    sh "\$T/avahi.conf" </dev/null >>"\$T/avahi.log" 2>&1 &
  echo \$! >"\$T/avahi.pid"
  for _ in \$(seq 200); do
    grep -q 'Server startup complete' "\$T/avahi.log" && exit 0
    kill -0 "\$(cat "\$T/avahi.pid")" 2>/dev/null || break
    sleep 0.05
  done
  echo "avahictl: the private avahi-daemon did not start:" >&2; tail -20 "\$T/avahi.log" >&2; exit 1 ;;
stop)
  [ -f "\$T/avahi.pid" ] || exit 0
  pid=\$(cat "\$T/avahi.pid")
  kill "\$pid" 2>/dev/null || true
  for _ in \$(seq 100); do kill -0 "\$pid" 2>/dev/null || { rm -f "\$T/avahi.pid"; exit 0; }; sleep 0.05; done
  kill -9 "\$pid" 2>/dev/null || true; rm -f "\$T/avahi.pid" ;;
*) echo "usage: avahictl start|stop" >&2; exit 2 ;;
esac
EOF
chmod +x "$T/avahictl"
"$T/avahictl" start

export ORVANE_PRIVATE_AVAHI=1 ORVANE_AVAHI_CTL="$T/avahictl" ORVANE_AVAHI_HOSTNAME="$host_name"
set +e
"$@"
rc=$?
set -e
exit "$rc"
