# Shared by scripts/setup and scripts/cross-windows: Debian packages and libvosk.
# Expects $root (the repository) and a step() that names what is being done.

# Installs those of the named Debian packages that are missing.
install_packages() {
  local missing="" p
  for p in "$@"; do
    dpkg-query -W -f='${Status}\n' "$p" 2>/dev/null | grep -q '^install ok installed$' || missing="$missing $p"
  done
  [ -z "$missing" ] && return 0
  step "installing$missing (apt-get; a few minutes on a fresh machine)"
  local sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  # apt-get's own lines (each package fetched, unpacked, set up) show that it is moving.
  $sudo apt-get update -q
  # shellcheck disable=SC2086
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q --no-install-recommends $missing
}

VOSK_VERSION=0.3.39
VOSK_TARBALL_SHA256=f0acfb81236e492f29193ffbd1029204cd0af7107fca4e5e5a410432b3291ad3

# libvosk of the npm package vosk@$VOSK_VERSION in third_party/vosk/lib: this
# system's library, and the Windows DLLs with the MinGW runtime they were built
# with in lib/win-x86_64 for the cross build.
fetch_vosk() {
  local dest="$root/third_party/vosk"
  [ -f "$dest/lib/win-x86_64/libvosk.dll" ] && [ -f "$dest/VERSION" ] && grep -qx "$VOSK_VERSION" "$dest/VERSION" &&
    { [ -f "$dest/lib/libvosk.so" ] || [ -f "$dest/lib/libvosk.dylib" ]; } && return 0
  command -v npm >/dev/null || { echo "setup: npm is needed to fetch libvosk" >&2; exit 1; }
  local work
  work=$(mktemp -d)
  trap 'rm -rf "$work"' RETURN
  step "fetching libvosk (npm vosk@$VOSK_VERSION)"
  (cd "$work" && npm pack --silent "vosk@$VOSK_VERSION" >/dev/null)
  local tarball="$work/vosk-$VOSK_VERSION.tgz"
  local actual
  actual=$(sha256sum "$tarball" | cut -d' ' -f1)
  if [ "$actual" != "$VOSK_TARBALL_SHA256" ]; then
    echo "setup: vosk-$VOSK_VERSION.tgz has SHA-256 $actual, expected $VOSK_TARBALL_SHA256" >&2
    exit 1
  fi
  tar -xzf "$tarball" -C "$work"
  rm -rf "$dest"
  mkdir -p "$dest/lib"
  case "$(uname -s)" in
    Darwin) cp "$work/package/lib/osx-universal/libvosk.dylib" "$dest/lib/" ;;
    *) cp "$work/package/lib/linux-x86_64/libvosk.so" "$dest/lib/" ;;
  esac
  cp -r "$work/package/lib/win-x86_64" "$dest/lib/"
  echo "$VOSK_VERSION" > "$dest/VERSION"
}
