#!/usr/bin/env bash
# scripts/virtual-mic: start gives a server that clients with its variables
# reach, and sets nothing else in the shell that evaluates it (HOME and the
# runtime folder stay the user's); stop ends the server and its keeper, not
# only the shells around them, says so, and its line forgets the variables.
set -euo pipefail
script="$1/scripts/virtual-mic"
export VIRTUAL_MIC_DIR
VIRTUAL_MIC_DIR="$(mktemp -d /tmp/virtual-mic-test-XXXXXX)"
trap '"$script" stop >/dev/null 2>&1 || true; rm -rf "$VIRTUAL_MIC_DIR"' EXIT

fail() { echo "FAIL: $*" >&2; exit 1; }

before=$(env | grep -v '^_=' | sort)
eval "$("$script" start 2>/dev/null)"
set_by_start=$(comm -13 <(echo "$before") <(env | grep -v '^_=' | sort) | cut -d= -f1 | tr '\n' ' ')
[ "$set_by_start" = "PULSE_COOKIE PULSE_SERVER " ] || fail "start set or changed: $set_by_start"
server=$(cat "$VIRTUAL_MIC_DIR/server.pid")
keeper=$(cat "$VIRTUAL_MIC_DIR/keeper.pid")
[ "$(ps -o comm= -p "$server")" = pulseaudio ] || fail "server.pid names '$(ps -o comm= -p "$server")', not pulseaudio"
[ "$(ps -o comm= -p "$keeper")" = parec ] || fail "keeper.pid names '$(ps -o comm= -p "$keeper")', not parec"
pactl info >/dev/null || fail "no server answers with the printed variables"

told="$VIRTUAL_MIC_DIR.told"
eval "$("$script" stop 2>"$told")"
grep -q "stopping the keeper and the server" "$told" || fail "stop did not say what it does: $(cat "$told")"
rm -f "$told"
for pid in "$server" "$keeper"; do
  ! kill -0 "$pid" 2>/dev/null || fail "process $pid ($(ps -o comm= -p "$pid")) still runs after stop"
done
[ "$(env | grep -v '^_=' | sort)" = "$before" ] || fail "the shell's environment differs after stop"
! pactl info >/dev/null 2>&1 || fail "a server still answers after stop"
echo "virtual-mic start and stop: ok"
