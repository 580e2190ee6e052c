#!/usr/bin/env bash
# A private D-Bus session bus with gnome-keyring's secret service on it, for the
# keychain tests. Everything lives under $ORVANE_SERVICES_DIR: the bus socket, a
# throwaway HOME and XDG directories (so the user's own keyrings are never opened)
# and the logs. The bus activates nothing: its configuration names no service
# directories, so a keyring that dies stays dead instead of being restarted with
# the wrong HOME.
# start: starts both, waits until the secret service is on the bus, appends
# "pid name" lines to pids and the bus address to env. Stopping is test-services'.
set -euo pipefail
# shellcheck disable=SC1091
source "$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)/lib/private-services.sh"
[ "${1:-}" = start ] || { echo "usage: $0 start (with ORVANE_SERVICES_DIR set)" >&2; exit 2; }
dir=${ORVANE_SERVICES_DIR:?ORVANE_SERVICES_DIR is not set}
dir=$(cd "$dir" && pwd)

base=$dir/session-bus-keyring
rm -rf "$base"
mkdir -p "$base/home" "$base/data" "$base/config" "$base/cache" "$base/runtime"
chmod 700 "$base/runtime"
socket=$base/bus
address=unix:path=$socket

write_bus_config "$base/bus.conf" "$socket" session

log() { echo "session-bus-keyring: $*" >&2; }
fail() {
  log "$*"
  for f in "$base"/*.log; do [ -s "$f" ] && { log "--- $f"; tail -20 "$f" >&2; }; done
  exit 1
}

# The daemons get only the throwaway directories, never the caller's.
daemon_env=(
  env -u DISPLAY -u WAYLAND_DISPLAY -u GNOME_KEYRING_CONTROL -u SSH_AUTH_SOCK
  HOME="$base/home" XDG_DATA_HOME="$base/data" XDG_CONFIG_HOME="$base/config"
  XDG_CACHE_HOME="$base/cache" XDG_RUNTIME_DIR="$base/runtime"
  DBUS_SESSION_BUS_ADDRESS="$address"
)

"${daemon_env[@]}" setsid dbus-daemon --config-file="$base/bus.conf" --nofork --nopidfile \
  </dev/null >"$base/dbus.log" 2>&1 &
bus_pid=$!
echo "$bus_pid dbus-daemon" >>"$dir/pids"
for _ in $(seq 100); do [ -S "$socket" ] && break; kill -0 "$bus_pid" 2>/dev/null || break; sleep 0.05; done
[ -S "$socket" ] || fail "the session bus did not come up"

# --unlock reads the login keyring's password from stdin and creates that keyring
# with it; the password is random and thrown away with the directory.
password=$(head -c 24 /dev/urandom | base64)
printf '%s' "$password" | "${daemon_env[@]}" setsid gnome-keyring-daemon --foreground \
  --components=secrets --unlock --control-directory="$base/runtime/keyring" \
  >"$base/keyring.log" 2>&1 &
keyring_pid=$!
echo "$keyring_pid gnome-keyring-daemon" >>"$dir/pids"

has_secrets() {
  DBUS_SESSION_BUS_ADDRESS=$address dbus-send --session --print-reply --dest=org.freedesktop.DBus \
    /org/freedesktop/DBus org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null |
    grep -q 'boolean true'
}
ready=0
for _ in $(seq 200); do
  if has_secrets; then ready=1; break; fi
  kill -0 "$keyring_pid" 2>/dev/null || break
  sleep 0.05
done
[ "$ready" -eq 1 ] || fail "gnome-keyring did not register the secret service on the private bus"

printf 'export DBUS_SESSION_BUS_ADDRESS=%q\n' "$address" >>"$dir/env"
# The keyring on this bus is a throwaway one: tests that must lock a collection
# run only where this names the bus they talk to.
printf 'export ORVANE_PRIVATE_KEYRING=%q\n' "$address" >>"$dir/env"
