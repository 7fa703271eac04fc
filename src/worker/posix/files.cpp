/*
 * Identifies files by their metadata, replaces a file whole, and works out a per-user cache
 * folder. The proof cache builds its key from the identities and stores its verdict through the
 * replacement, so that a reader finds either the old file or the new one. Failures come back as an
 * empty optional, false or an empty path.
 */
#include "worker/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace voice {
namespace {

namespace fs = std::filesystem;

constexpr const char* FOLDER_NAME = "voice-worker";

long long nanoseconds(const timespec& time) { return static_cast<long long>(time.tv_sec) * 1000000000LL + time.tv_nsec; }

// A write may take only part of the bytes, so the loop drops what was accepted and offers the
// rest; one interrupted by a signal is tried again.
bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

std::optional<std::string> file_identity(const fs::path& path) {
  struct stat info {};
  // stat follows symbolic links, so the identity is the target's.
  if (::stat(path.c_str(), &info) != 0) return std::nullopt;
#if defined(__APPLE__)
  const timespec& modified = info.st_mtimespec;
  const timespec& changed = info.st_ctimespec;
#else
  const timespec& modified = info.st_mtim;
  const timespec& changed = info.st_ctim;
#endif
  return std::to_string(info.st_size) + " " + std::to_string(info.st_ino) + " " + std::to_string(nanoseconds(modified)) +
         " " + std::to_string(nanoseconds(changed));
}

bool replace_file(const fs::path& target, std::string_view bytes) {
  // Beside the target, so that the rename stays within one file system; mkostemp fills in the X's
  // in place.
  std::string temporary = target.string() + ".XXXXXX";
  const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
  if (fd < 0) return false;
  const bool written = write_all(fd, bytes);
  const bool closed = ::close(fd) == 0;
  if (written && closed && std::rename(temporary.c_str(), target.c_str()) == 0) return true;
  ::unlink(temporary.c_str());
  return false;
}

fs::path user_cache_folder(const char* home, const char* xdg_cache_home) {
  const fs::path home_path = home == nullptr ? fs::path() : fs::path(home);
  const bool home_usable = home_path.is_absolute();
#if defined(__APPLE__)
  (void)xdg_cache_home;
  return home_usable ? home_path / "Library" / "Caches" / FOLDER_NAME : fs::path();
#else
  const fs::path xdg = xdg_cache_home == nullptr ? fs::path() : fs::path(xdg_cache_home);
  // A relative value is ignored and HOME decides: /home/u with an XDG value of "cache" gives
  // /home/u/.cache/voice-worker.
  if (xdg.is_absolute()) return xdg / FOLDER_NAME;
  return home_usable ? home_path / ".cache" / FOLDER_NAME : fs::path();
#endif
}

fs::path user_cache_folder() { return user_cache_folder(std::getenv("HOME"), std::getenv("XDG_CACHE_HOME")); }

}  // namespace voice
