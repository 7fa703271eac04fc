#!/usr/bin/env bash
# scripts/virtual-mic: start gives a server that clients with its variables
# reach, stop ends the server and its keeper, not only the shells around them.
set -euo pipefail
script="$1/scripts/virtual-mic"
export VIRTUAL_MIC_DIR
VIRTUAL_MIC_DIR="$(mktemp -d /tmp/virtual-mic-test-XXXXXX)"
trap '"$script" stop >/dev/null 2>&1 || true; rm -rf "$VIRTUAL_MIC_DIR"' EXIT

fail() { echo "FAIL: $*" >&2; exit 1; }

eval "$("$script" start)"
server=$(cat "$VIRTUAL_MIC_DIR/server.pid")
keeper=$(cat "$VIRTUAL_MIC_DIR/keeper.pid")
[ "$(ps -o comm= -p "$server")" = pulseaudio ] || fail "server.pid names '$(ps -o comm= -p "$server")', not pulseaudio"
[ "$(ps -o comm= -p "$keeper")" = parec ] || fail "keeper.pid names '$(ps -o comm= -p "$keeper")', not parec"
pactl info >/dev/null || fail "no server answers with the printed variables"

"$script" stop
for pid in "$server" "$keeper"; do
  ! kill -0 "$pid" 2>/dev/null || fail "process $pid ($(ps -o comm= -p "$pid")) still runs after stop"
done
! pactl info >/dev/null 2>&1 || fail "a server still answers after stop"
echo "virtual-mic start and stop: ok"
