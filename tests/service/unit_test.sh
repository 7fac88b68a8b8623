#!/bin/sh
# The user unit as scripts/install-user-service installs it passes `systemd-analyze verify`, keeps
# the restart policy and the stop limit, and the environment file is private; a unit whose agent
# binary is missing fails the same check (so the check can fail). Skipped (77) without
# systemd-analyze.
set -eu
src=$1
binary=$2
command -v systemd-analyze >/dev/null 2>&1 || { echo "systemd-analyze not installed"; exit 77; }
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
export HOME="$tmp/home" XDG_CONFIG_HOME="$tmp/home/.config"
mkdir -p "$HOME"
SYNCAGENT_UNIT_DIR="$tmp/units" SYNCAGENT_BIN_DIR="$tmp/bin" \
  "$src/scripts/install-user-service" "$binary" >/dev/null
unit="$tmp/units/syncagent.service"
fail() { echo "FAIL: $*"; exit 1; }

systemd-analyze verify "$unit" || fail "the installed unit does not verify"
grep -qx 'Restart=on-failure' "$unit" || fail "no Restart=on-failure"
grep -qx 'TimeoutStopSec=150' "$unit" || fail "no stop limit"
grep -q "^ExecStart=$tmp/bin/syncagent " "$unit" || fail "ExecStart is not the installed binary"
[ "$(stat -c %a "$XDG_CONFIG_HOME/syncagent/agent.env")" = 600 ] || fail "agent.env is not private"
cmp -s "$binary" "$tmp/bin/syncagent" || fail "the binary was not installed"

sed "s|^ExecStart=[^ ]*|ExecStart=$tmp/bin/missing|" "$unit" >"$tmp/broken.service"
if systemd-analyze verify "$tmp/broken.service" >/dev/null 2>&1; then
  fail "a unit with a missing binary passed the check"
fi
echo ok
