/*
 * Reads a file's identity, replaces a file's whole content and finds the per-user cache folder,
 * through wide-character Windows calls. A failed call comes back as an empty optional, false or an
 * empty path. New content goes to a temporary file beside the target, which is then renamed over
 * it, so a failed write leaves the old file as it was.
 */
#include "worker/files.h"

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>

#include "worker/windows/win32.h"

namespace voice {
namespace {

namespace fs = std::filesystem;
using win32::Handle;

constexpr const wchar_t* FOLDER_NAME = L"voice-worker";

std::uint64_t as_number(DWORD high, DWORD low) { return (static_cast<std::uint64_t>(high) << 32) | low; }

bool write_all(HANDLE file, std::string_view bytes) {
  while (!bytes.empty()) {
    // WriteFile takes a 32-bit length, so longer input goes out in pieces of at most 1 GiB.
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 30));
    DWORD written = 0;
    if (!WriteFile(file, bytes.data(), chunk, &written, nullptr) || written == 0) return false;
    bytes.remove_prefix(written);
  }
  return true;
}

}  // namespace

// The text reads "size volume:index written changed", so a new file of equal size under the same
// path still differs by its index.
std::optional<std::string> file_identity(const fs::path& path) {
  // Opened for nothing but its attributes, shared with every other user.
  Handle file(CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                          OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!file.valid()) return std::nullopt;
  BY_HANDLE_FILE_INFORMATION info{};
  FILE_BASIC_INFO times{};
  if (!GetFileInformationByHandle(file.get(), &info) ||
      !GetFileInformationByHandleEx(file.get(), FileBasicInfo, &times, sizeof times)) {
    return std::nullopt;
  }
  // Times in 100 ns steps since 1601.
  return std::to_string(as_number(info.nFileSizeHigh, info.nFileSizeLow)) + " " +
         std::to_string(info.dwVolumeSerialNumber) + ":" +
         std::to_string(as_number(info.nFileIndexHigh, info.nFileIndexLow)) + " " +
         std::to_string(times.LastWriteTime.QuadPart) + " " + std::to_string(times.ChangeTime.QuadPart);
}

bool replace_file(const fs::path& target, std::string_view bytes) {
  // Unique among this process's writes and other processes' by the id and a count.
  static std::atomic<unsigned> written_before{0};
  fs::path temporary = target;
  temporary += L"." + std::to_wstring(GetCurrentProcessId()) + L"." + std::to_wstring(written_before++);
  bool done;
  {
    Handle file(CreateFileW(temporary.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file.valid()) return false;
    done = write_all(file.get(), bytes);
  }
  // The block above has closed the handle, which shared nothing; the rename would fail while it
  // was open.
  done = done && MoveFileExW(temporary.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH);
  if (!done) DeleteFileW(temporary.c_str());
  return done;
}

fs::path user_cache_folder() {
  const wchar_t* local = _wgetenv(L"LOCALAPPDATA");
  const fs::path folder = local == nullptr ? fs::path() : fs::path(local);
  // An unset or relative LOCALAPPDATA gives an empty path instead of a folder below the current
  // directory.
  return folder.is_absolute() ? folder / FOLDER_NAME : fs::path();
}

}  // namespace voice
