#!/usr/bin/env bash
# scripts/test's check that PortAudio starts: a device listing that hangs on a
# locked JACK database has the database removed and then starts; one that
# starts is left alone, and so is a listing that fails for another reason.
# The lister is a stand-in that hangs while its database holds a lock file.
set -euo pipefail
source_dir="$1"
work="$(mktemp -d /tmp/jack-db-check-XXXXXX)"
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
# shellcheck source=../../scripts/lib/jack-db.sh
source "$source_dir/scripts/lib/jack-db.sh"
export JACK_DB_DIR="$work/jack_db" JACK_DB_CHECK_SECONDS=1

cat > "$work/lister" <<'STUB'
#!/usr/bin/env bash
[ "$1" = --list-devices ] || exit 2
while [ -e "$JACK_DB_DIR/locked" ]; do sleep 0.1; done
[ -e "$JACK_DB_DIR/broken" ] && exit 1
echo "[]"
STUB
chmod +x "$work/lister"
if pgrep -x 'jackd|jackdbus' >/dev/null; then
  echo "a JACK server runs here; the check would rightly refuse to touch its database"
  exit 0
fi

mkdir -p "$JACK_DB_DIR" && touch "$JACK_DB_DIR/locked"
ensure_portaudio_starts "$work/lister" 2>"$work/said" || fail "a locked database was not mended"
[ ! -e "$JACK_DB_DIR" ] || fail "the locked database is still there"
grep -q "left locked by a killed client; removing it" "$work/said" || fail "it did not say why: $(cat "$work/said")"

for file in healthy broken; do
  mkdir -p "$JACK_DB_DIR" && touch "$JACK_DB_DIR/$file"
  ensure_portaudio_starts "$work/lister" 2>"$work/said" || fail "$file: the check failed"
  [ -e "$JACK_DB_DIR/$file" ] || fail "$file: a database that does not hang was removed"
  [ ! -s "$work/said" ] || fail "$file: it said $(cat "$work/said")"
  rm -rf "$JACK_DB_DIR"
done
echo "ok"
