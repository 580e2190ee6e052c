#!/usr/bin/env bash
# with-netns.sh <command> [args...]
#
# Two network namespaces, "mac" and "phone", joined by two veth pairs that play a
# USB cable and a Wi-Fi link:
#   usbA (mac) 10.213.0.1/24  <->  usbB (phone) 10.213.0.2/24
#   wlA  (mac) 10.214.0.1/24  <->  wlB  (phone) 10.214.0.2/24
# Each namespace gets its own private D-Bus bus and its own avahi-daemon (restricted
# to its two veth ends, on a tmpfs /run of its own). The command runs in the root
# namespace with
#   MAC_NS, PHONE_NS    the namespace names (files under /run/netns, for setns())
#   MAC_BUS, PHONE_BUS  the buses to point DBUS_SYSTEM_BUS_ADDRESS at in each
# Everything made here is removed on exit; processes are stopped by their recorded
# pids. The host's system bus, its avahi-daemon and its interfaces are never
# touched: the veth ends are created directly inside the new namespaces.
#
# Needs root. When the namespaces cannot be made it fails loudly;
# ORVANE_ALLOW_NO_NETNS=1 turns that into exit code 77 ("skipped").
set -euo pipefail
# shellcheck disable=SC1091
source "$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)/scripts/lib/private-services.sh"

[ $# -ge 1 ] || { echo "usage: $0 <command> [args...]" >&2; exit 2; }

log() { echo "with-netns: $*" >&2; }

mac=orvane-mac-$$
phone=orvane-phone-$$
T=$(mktemp -d /tmp/orvane-netns.XXXXXX)
made_mac=0
made_phone=0


teardown() {
  local rc=$?
  set +e
  # A second signal (a CTest timeout, say) must not cut the teardown short and leave namespaces behind.
  trap '' INT TERM
  for f in "$T"/*.avahipid "$T"/*.buspid; do [ -f "$f" ] && stop_pid "$(cat "$f")"; done
  if [ "$rc" -ne 0 ] && [ "$rc" -ne 77 ]; then
    for f in "$T"/*.log; do [ -s "$f" ] && { log "--- $f"; tail -30 "$f" >&2; }; done
  fi
  [ "$made_mac" -eq 1 ] && ip netns del "$mac" 2>/dev/null
  [ "$made_phone" -eq 1 ] && ip netns del "$phone" 2>/dev/null
  rm -rf "$T"
  exit "$rc"
}
trap teardown EXIT
trap 'exit 130' INT TERM

if ! ip netns add "$mac" 2>"$T/netns.err"; then
  if [ "${ORVANE_ALLOW_NO_NETNS:-0}" = 1 ]; then
    log "cannot create network namespaces ($(cat "$T/netns.err")); skipped (ORVANE_ALLOW_NO_NETNS=1)"
    exit 77
  fi
  log "FAILED: cannot create network namespaces: $(cat "$T/netns.err")"
  log "run as root, or set ORVANE_ALLOW_NO_NETNS=1 to skip these tests on purpose"
  exit 1
fi
made_mac=1
ip netns add "$phone"
made_phone=1

ip link add usbA netns "$mac" type veth peer name usbB netns "$phone"
ip link add wlA netns "$mac" type veth peer name wlB netns "$phone"
ip -n "$mac" addr add 10.213.0.1/24 dev usbA
ip -n "$phone" addr add 10.213.0.2/24 dev usbB
ip -n "$mac" addr add 10.214.0.1/24 dev wlA
ip -n "$phone" addr add 10.214.0.2/24 dev wlB
for ns in "$mac" "$phone"; do ip -n "$ns" link set lo up; done
ip -n "$mac" link set usbA up
ip -n "$mac" link set wlA up
ip -n "$phone" link set usbB up
ip -n "$phone" link set wlB up

start_side() {  # side namespace interfaces
  local side=$1 ns=$2 ifaces=$3
  write_bus_config "$T/$side.bus.conf" "$T/$side.bus" system
  # A bus with no service directories: nothing on it is ever activated.
  dbus-daemon --config-file="$T/$side.bus.conf" --nofork --nopidfile </dev/null >"$T/$side.dbus.log" 2>&1 &
  echo $! >"$T/$side.buspid"
  for _ in $(seq 200); do [ -S "$T/$side.bus" ] && break; sleep 0.05; done
  [ -S "$T/$side.bus" ] || { log "FAILED: the $side bus did not come up"; exit 1; }

  write_avahi_config "$T/$side.conf" "nl-$side" "$ifaces"
  # 'ip netns exec' gives the daemon a mount namespace of its own: its tmpfs /run
  # (fixed-path pid file and socket) is seen by no one else.
  DBUS_SYSTEM_BUS_ADDRESS="unix:path=$T/$side.bus" ip netns exec "$ns" sh -c \
    'mount -t tmpfs none /run && mkdir -p /run/avahi-daemon && exec avahi-daemon -f "$1" --no-drop-root --no-chroot --no-rlimits' \
    sh "$T/$side.conf" </dev/null >"$T/$side.avahi.log" 2>&1 &
  echo $! >"$T/$side.avahipid"
}

start_side mac "$mac" usbA,wlA
start_side phone "$phone" usbB,wlB
for side in mac phone; do
  ok=0
  for _ in $(seq 200); do
    if grep -q 'Server startup complete' "$T/$side.avahi.log"; then ok=1; break; fi
    kill -0 "$(cat "$T/$side.avahipid")" 2>/dev/null || break
    sleep 0.05
  done
  [ "$ok" -eq 1 ] || { log "FAILED: the $side avahi-daemon did not start"; exit 1; }
done

export MAC_NS="$mac" PHONE_NS="$phone"
export MAC_BUS="unix:path=$T/mac.bus" PHONE_BUS="unix:path=$T/phone.bus"
set +e
"$@"
rc=$?
set -e
exit "$rc"
