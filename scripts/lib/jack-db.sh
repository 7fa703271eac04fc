# Sourced by scripts/test: keeps the tests clear of a locked JACK database.
#
# Debian's PortAudio has a JACK host API, and every Pa_Initialize opens JACK's
# metadata database, a Berkeley DB environment in /dev/shm/jack_db-<uid>, even
# with no JACK server anywhere. A client killed while that environment is being
# made leaves it locked for good: from then on every Pa_Initialize of that user
# hangs (the worker's start-up, the device list), until the folder is removed
# or the machine restarts. The tests kill workers on purpose, and the end of a
# session kills whatever still runs, so a machine that ran tests before may
# hand the next run a locked database.

# Whether the tests can have a /dev/shm of their own: root on Linux with a
# working unshare (a container may forbid new mount namespaces).
can_have_private_shm() {
  [ "$(uname -s)" = Linux ] && [ "$(id -u)" -eq 0 ] && command -v unshare >/dev/null &&
    unshare --mount --propagation private true 2>/dev/null
}

# Runs "$@" with a new, empty /dev/shm seen only by it and what it starts:
# nothing left by earlier runs reaches it, and nothing of its outlives it.
run_with_private_shm() {
  unshare --mount --propagation private bash -c 'mount -t tmpfs -o mode=1777 tmpfs /dev/shm && exec "$@"' bash "$@"
}

# Lists the devices with `lister` (a voice-worker); 124 when it hung.
devices_listed_in_time() {
  PULSE_SERVER=unix:/nonexistent timeout "${JACK_DB_CHECK_SECONDS:-60}" "$1" --list-devices >/dev/null 2>&1
}

# Makes sure PortAudio starts: lists the devices once, which also makes JACK's
# database before any test can be killed while making it. A listing that hangs
# with no JACK server running means a locked database, which is removed (JACK
# makes it again); with a server running, the run stops and says why.
ensure_portaudio_starts() {
  local lister="$1" database="${JACK_DB_DIR:-/dev/shm/jack_db-$(id -u)}" status=0
  devices_listed_in_time "$lister" || status=$?
  [ "$status" -ne 124 ] && return 0
  if pgrep -x 'jackd|jackdbus' >/dev/null; then
    echo "test: PortAudio's start hangs while a JACK server runs; end it, or remove $database, and run again" >&2
    return 1
  fi
  echo "test: PortAudio's start hangs on JACK's database $database, left locked by a killed client; removing it" >&2
  rm -rf "$database"
  status=0
  devices_listed_in_time "$lister" || status=$?
  if [ "$status" -eq 124 ]; then
    echo "test: PortAudio's start still hangs without $database" >&2
    return 1
  fi
}
