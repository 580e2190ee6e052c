#!/usr/bin/env bash
# A private PipeWire for the PipeWire publisher's tests: pipewire and wireplumber on a
# session bus of their own (dbus-run-session), with a throwaway XDG_RUNTIME_DIR, HOME and
# XDG directories under $ORVANE_SERVICES_DIR, so the user's own PipeWire, its sockets,
# its configuration and its stored state are never touched. The bus activates nothing
# (its configuration names no service directories). WirePlumber's device monitors (ALSA,
# V4L2, libcamera, Bluetooth) are switched off: the tests need no hardware and must not
# open the user's sound cards or cameras.
# start: starts them, waits until both are up, appends "pid name" lines to pids (stopped in
# reverse order: wireplumber, pipewire, then the session bus) and the variables to env.
# Stopping is test-services'.
set -euo pipefail
# shellcheck disable=SC1091
source "$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)/lib/private-services.sh"
[ "${1:-}" = start ] || { echo "usage: $0 start (with ORVANE_SERVICES_DIR set)" >&2; exit 2; }
dir=${ORVANE_SERVICES_DIR:?ORVANE_SERVICES_DIR is not set}
dir=$(cd "$dir" && pwd)

base=$dir/pipewire
rm -rf "$base"
mkdir -p "$base/home" "$base/config/wireplumber/main.lua.d" "$base/config/wireplumber/bluetooth.lua.d" \
  "$base/data" "$base/state" "$base/cache" "$base/runtime"
chmod 700 "$base/runtime"
runtime=$base/runtime

log() { echo "pipewire: $*" >&2; }

for tool in dbus-run-session pipewire wireplumber pw-cli; do
  command -v "$tool" >/dev/null || { log "$tool is not installed (scripts/deps installs it); PipeWire tests will skip"; exit 0; }
done

write_bus_config "$base/bus.conf" "$base/bus" session

cat >"$base/config/wireplumber/main.lua.d/51-orvane-tests.lua" <<'EOF'
alsa_monitor.enabled = false
v4l2_monitor.enabled = false
libcamera_monitor.enabled = false
EOF
cat >"$base/config/wireplumber/bluetooth.lua.d/51-orvane-tests.lua" <<'EOF'
bluez_monitor.enabled = false
EOF

# Runs inside dbus-run-session: the bus lives as long as this script, which waits for
# pipewire and wireplumber. Once both are stopped it returns and dbus-run-session ends
# its bus.
cat >"$base/session.sh" <<'EOF'
#!/usr/bin/env bash
base=$1
dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
  org.freedesktop.DBus.GetConnectionUnixProcessID string:org.freedesktop.DBus 2>/dev/null |
  awk '/uint32/ {print $2}' >"$base/dbus-daemon.pid"
pipewire >"$base/pipewire.log" 2>&1 &
echo $! >"$base/pipewire.pid"
for _ in $(seq 200); do [ -S "$base/runtime/pipewire-0" ] && break; sleep 0.05; done
wireplumber >"$base/wireplumber.log" 2>&1 &
echo $! >"$base/wireplumber.pid"
wait
EOF

env -u DISPLAY -u WAYLAND_DISPLAY -u PIPEWIRE_REMOTE -u PIPEWIRE_RUNTIME_DIR -u DBUS_SESSION_BUS_ADDRESS \
  -u PULSE_SERVER -u JACK_DEFAULT_SERVER \
  HOME="$base/home" XDG_CONFIG_HOME="$base/config" XDG_DATA_HOME="$base/data" XDG_STATE_HOME="$base/state" \
  XDG_CACHE_HOME="$base/cache" XDG_RUNTIME_DIR="$runtime" PIPEWIRE_RUNTIME_DIR="$runtime" \
  setsid dbus-run-session --config-file="$base/bus.conf" -- bash "$base/session.sh" "$base" \
  </dev/null >"$base/session.log" 2>&1 &
session_pid=$!

pid_of() { [ -s "$base/$1.pid" ] && cat "$base/$1.pid"; }
# Records what runs, in the order that stops wireplumber first and the bus last.
recorded=0
record() {
  [ "$recorded" -eq 0 ] || return 0
  recorded=1
  local bus pw wp
  bus=$(pid_of dbus-daemon || true)
  pw=$(pid_of pipewire || true)
  wp=$(pid_of wireplumber || true)
  [ -n "$bus" ] && echo "$bus dbus-daemon" >>"$dir/pids"
  echo "$session_pid dbus-run-session" >>"$dir/pids"
  [ -n "$pw" ] && echo "$pw pipewire" >>"$dir/pids"
  [ -n "$wp" ] && echo "$wp wireplumber" >>"$dir/pids"
  true
}
fail() {
  log "$*"
  for f in "$base"/*.log; do [ -s "$f" ] && { log "--- $f"; tail -20 "$f" >&2; }; done
  record
  exit 1
}

for _ in $(seq 200); do
  [ -n "$(pid_of wireplumber || true)" ] && break
  kill -0 "$session_pid" 2>/dev/null || break
  sleep 0.05
done
[ -S "$runtime/pipewire-0" ] || fail "pipewire did not open its socket"
[ -n "$(pid_of wireplumber || true)" ] || fail "wireplumber did not start"
record

# Ready once WirePlumber has published its "default" metadata: its policy runs from then on.
pwcli() { env -u PIPEWIRE_REMOTE PIPEWIRE_RUNTIME_DIR="$runtime" XDG_RUNTIME_DIR="$runtime" pw-cli "$@"; }
ready=0
for _ in $(seq 200); do
  if pwcli ls Metadata 2>/dev/null | grep -q 'metadata.name = "default"'; then ready=1; break; fi
  kill -0 "$(pid_of wireplumber)" 2>/dev/null || break
  sleep 0.05
done
[ "$ready" -eq 1 ] || fail "wireplumber did not come up on the private pipewire"

# Every process of the test run then reaches this PipeWire and never the user's own.
{
  printf 'export ORVANE_PIPEWIRE_RUNTIME_DIR=%q\n' "$runtime"
  printf 'export PIPEWIRE_RUNTIME_DIR=%q\n' "$runtime"
  printf 'unset PIPEWIRE_REMOTE\n'
} >>"$dir/env"
