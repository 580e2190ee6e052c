#!/usr/bin/env bash
# Checks the extension's systemd user units with `systemd-analyze --user verify`,
# as the installer writes them: the template's ExecStart placeholder replaced by
# the absolute path of a real binary.
#
# verify_units.sh <orvanecam-extension binary> <unit files...>
#
# No user manager is needed: `--user verify` loads the units in a private manager
# that only needs XDG_RUNTIME_DIR (for %t), so a private 0700 directory is made.
# Clean units print nothing; any line (an unknown key is only a warning with exit 0)
# fails the check.
set -euo pipefail
binary=$1
shift
if ! command -v systemd-analyze >/dev/null; then
  echo "verify_units.sh: systemd-analyze is not installed" >&2
  exit 77
fi
work=$(mktemp -d /tmp/orvane-units.XXXXXX)
trap 'rm -rf "$work"' EXIT
mkdir -m 0700 "$work/runtime"
units=()
for unit in "$@"; do
  name=$(basename "$unit")
  sed "s|@ORVANECAM_EXTENSION_BIN@|$binary|g" "$unit" >"$work/$name"
  if grep -q '@[A-Z_]*@' "$work/$name"; then
    echo "verify_units.sh: $name keeps a placeholder" >&2
    exit 1
  fi
  units+=("$work/$name")
done
status=0
output=$(cd "$work" && XDG_RUNTIME_DIR="$work/runtime" systemd-analyze --user --man=no verify "${units[@]}" 2>&1) || status=$?
if [ -n "$output" ]; then
  printf '%s\n' "$output" >&2
fi
if [ "$status" -ne 0 ] || [ -n "$output" ]; then
  echo "verify_units.sh: the units do not verify (exit $status)" >&2
  exit 1
fi
echo "verify_units.sh: $(basename -a "$@" | tr '\n' ' ')verified"
