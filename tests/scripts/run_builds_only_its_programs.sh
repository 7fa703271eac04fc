#!/usr/bin/env bash
# scripts/run on a fresh clone builds voice-worker and voice-console and
# nothing else: no test, benchmark or tool of its own (scripts/test builds
# those). The clone is this tree's files as they are now. Configuring and
# make are real; the compiler and the linker are stand-ins that note what they
# were asked for and write an empty file, which spares the minutes of compiling.
set -euo pipefail
source_dir="$1"
work="$(mktemp -d /tmp/run-fresh-clone-XXXXXX)"
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

clone="$work/clone"
mkdir -p "$clone/third_party"
(cd "$source_dir" && git ls-files -z --cached --others --exclude-standard) |
  while IFS= read -r -d '' file; do
    if [ -e "$source_dir/$file" ] || [ -L "$source_dir/$file" ]; then printf '%s\0' "$file"; fi
  done | (cd "$source_dir" && tar --null -T - -cf -) | tar -xf - -C "$clone"
[ ! -e "$clone/build" ] || fail "the clone already has a build folder"
# libvosk as scripts/setup would fetch it, without the network.
ln -s "$source_dir/third_party/vosk" "$clone/third_party/vosk"

# Launched as: pretend COMPILER ARGS... (-o OUTPUT, and -MF DEPFILE when compiling).
# The configure step's own trial compiles run for real.
cat > "$work/pretend" <<STUB
#!/usr/bin/env bash
case "\$PWD" in */CMakeScratch/*) exec "\$@" ;; esac
output="" depfile="" source=""
args=("\$@")
for ((i = 1; i < \${#args[@]}; i++)); do
  case "\${args[i]}" in
    -o) output="\${args[i + 1]}" ;;
    -MF) depfile="\${args[i + 1]}" ;;
    -c) source="\${args[i + 1]}" ;;
  esac
done
if [ -n "\$source" ]; then echo "compile \$source" >> "$work/did"; else echo "link \$output" >> "$work/did"; fi
mkdir -p "\$(dirname "\$output")"
: > "\$output"
if [ -n "\$depfile" ]; then echo "\$output: \$source" > "\$depfile"; fi
STUB
chmod +x "$work/pretend"

# The console itself cannot start after a pretended build.
CMAKE_C_COMPILER_LAUNCHER="$work/pretend" CMAKE_CXX_COMPILER_LAUNCHER="$work/pretend" \
  CMAKE_C_LINKER_LAUNCHER="$work/pretend" CMAKE_CXX_LINKER_LAUNCHER="$work/pretend" \
  "$clone/scripts/run" --plain </dev/null >"$work/run.out" 2>&1 || true
[ -s "$work/did" ] || fail "scripts/run built nothing: $(tail -5 "$work/run.out")"

compiled=$(sed -n "s|^compile $clone/||p" "$work/did" | sort -u)
# The worker's version source is written into the build folder.
outside=$(echo "$compiled" |
  grep -vE '^(build/)?src/(common|recognition|worker|tools/(voice_console|synthetic_speech|virtual_microphone))/' || true)
[ -z "$outside" ] || fail "scripts/run also compiled: $(echo $outside)"
linked=$(sed -n 's|^link ||p' "$work/did" | xargs -n1 basename | sort -u | tr '\n' ' ')
[ "$linked" = "voice-console voice-worker " ] || fail "scripts/run linked: $linked"
grep -q "voice-console" "$work/run.out" || fail "scripts/run did not go on to the console: $(tail -5 "$work/run.out")"
echo "scripts/run on a fresh clone builds $linked($(echo "$compiled" | wc -l) sources)"
