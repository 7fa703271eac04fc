#!/usr/bin/env bash
# The packaged build reports itself as frozen: configure with
# -DVOICE_WORKER_PACKAGED=ON, build only the worker, install it into a
# temporary prefix and run its diagnostic there on synthetic speech; it must
# refuse the tests' --test-fault. Without the speech model its install refuses
# unless told to leave the model out.
# Usage: packaged_diagnostic_test.sh SOURCE_DIR BUILD_DIR
# The packaged build folder (BUILD_DIR/packaged) is kept, so that only the
# first run compiles; later runs rebuild what changed.
set -euo pipefail
source_dir="$1"
build_dir="$2"
packaged="$build_dir/packaged"
prefix="$(mktemp -d /tmp/packaged-worker-XXXXXX)"
trap 'rm -rf "$prefix"' EXIT

fail() { echo "FAIL: $*" >&2; exit 1; }

launchers=()
if command -v ccache >/dev/null; then
  launchers=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
fi
# The build's own output only when it fails.
quietly() {
  local log="$prefix/build.log"
  "$@" >"$log" 2>&1 || { cat "$log" >&2; fail "$*"; }
}
configure() {
  quietly cmake -S "$source_dir" -B "$packaged" -DCMAKE_BUILD_TYPE=Release -DVOICE_WORKER_PACKAGED=ON "${launchers[@]}" "$@"
}
configure -DVOICE_WORKER_INSTALL_WITHOUT_MODEL=OFF
quietly cmake --build "$packaged" -j"$(nproc)" --target voice-worker
# The tests have no real model: its install must refuse rather than leave a layout that cannot hear.
if [ ! -d "$source_dir/models/vosk-model-small-ru-0.22" ]; then
  ! cmake --install "$packaged" --prefix "$prefix/refused" >"$prefix/refused.log" 2>&1 ||
    fail "the install without the model went through: $(cat "$prefix/refused.log")"
  grep -q "scripts/fetch-model" "$prefix/refused.log" || fail "the refused install does not say why: $(cat "$prefix/refused.log")"
  [ ! -e "$prefix/refused/voice-worker" ] || fail "the refused install left a worker behind"
fi
configure -DVOICE_WORKER_INSTALL_WITHOUT_MODEL=ON
quietly cmake --install "$packaged" --prefix "$prefix"

[ -x "$prefix/voice-worker" ] || fail "no voice-worker in the installed layout: $(ls "$prefix")"
"$build_dir/synthetic-speech" model "$prefix/synthetic-model" >/dev/null
"$build_dir/synthetic-speech" wav "$prefix/word.wav" "огонь" >/dev/null
report="$("$prefix/voice-worker" --model "$prefix/synthetic-model" --diagnostic-wav "$prefix/word.wav")"
echo "$report"
case "$report" in
  *'"frozen": true,'*) ;;
  *) fail "the installed packaged worker does not report \"frozen\": true" ;;
esac
case "$report" in
  *'"word": "огонь"'*) ;;
  *) fail "the installed packaged worker did not hear the word" ;;
esac
# The deliberate crashes of the crash report's tests are not in the packaged worker.
set +e
"$prefix/voice-worker" --test-fault segv --list-devices >/dev/null 2>&1
status=$?
set -e
[ "$status" -eq 2 ] || fail "the installed packaged worker takes --test-fault (status $status, not the usage error 2)"
