// The file system services of the model proof's cache. Paths are UTF-8 on
// every system: on Windows the programs declare UTF-8 as their code page in
// their manifest, so that names outside ASCII also reach the libraries that
// take narrow paths (libvosk, libsndfile).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace voice {

// A path from UTF-8 text, and the text of a path. A std::filesystem::path made
// from a plain std::string reads it in the C library's narrow encoding, which
// on Windows is not UTF-8 whatever the code page; these two say UTF-8 outright.
inline std::filesystem::path utf8_path(std::string_view text) {
  return std::filesystem::path(std::u8string(text.begin(), text.end()));
}
inline std::string utf8_text(const std::filesystem::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

// Size, identity (inode; on Windows the volume and file index), modification
// and status-change times to the system's precision of what `path` names,
// symbolic links followed, as one line of text; nothing when it cannot be read.
std::optional<std::string> file_identity(const std::filesystem::path& path);

// Writes `bytes` whole to a new file beside `target` and renames it over
// `target`, so that a reader sees the old file or the new one, never part of
// one. False when that failed; the new file is gone then.
bool replace_file(const std::filesystem::path& target, std::string_view bytes);

// This program's folder in the user's cache: %LOCALAPPDATA%\voice-worker on
// Windows, ~/Library/Caches/voice-worker on macOS, elsewhere
// $XDG_CACHE_HOME/voice-worker, or ~/.cache/voice-worker when that is unset or
// not absolute. Empty when the environment names no absolute folder.
std::filesystem::path user_cache_folder();

// The rule of POSIX systems, from the values of HOME and XDG_CACHE_HOME (null when unset).
std::filesystem::path user_cache_folder(const char* home, const char* xdg_cache_home);

}  // namespace voice
