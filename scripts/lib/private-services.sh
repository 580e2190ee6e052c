# Shared by the scripts that start private daemons for tests and demos (source it).
# Nothing here touches the host's own buses or daemons.

# stop_pid PID: TERM, wait up to 5 s, then KILL. Only ever pids we started ourselves.
stop_pid() {
  local pid=$1
  [ -n "$pid" ] || return 0
  kill "$pid" 2>/dev/null || return 0
  for _ in $(seq 100); do kill -0 "$pid" 2>/dev/null || return 0; sleep 0.05; done
  kill -9 "$pid" 2>/dev/null || true
}

# write_bus_config FILE SOCKET_PATH TYPE(system|session): a D-Bus daemon config that
# listens only on SOCKET_PATH and names no service directories, so nothing on the bus
# is ever activated.
write_bus_config() {
  cat >"$1" <<EOB
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>$3</type>
  <listen>unix:path=$2</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
EOB
}

# write_avahi_config FILE HOST_NAME INTERFACES: an avahi-daemon config restricted to
# INTERFACES (comma-separated), IPv4 only, no wide-area DNS, nothing published but our services.
write_avahi_config() {
  cat >"$1" <<EOA
[server]
host-name=$2
use-ipv4=yes
use-ipv6=no
allow-interfaces=$3
enable-dbus=yes
[wide-area]
enable-wide-area=no
[publish]
publish-workstation=no
publish-hinfo=no
publish-addresses=yes
[reflector]
enable-reflector=no
[rlimits]
EOA
}
