#include "worker/proof_cache.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "recognition/vosk_api.h"
#include "worker/model_check.h"

namespace voice {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view KEY_HEADER = "voice-worker model proof 1\n";
constexpr const char* FOLDER_NAME = "voice-worker";
constexpr const char* VERDICT_FILE = "model-proof";
// A model folder holds a few dozen files; a folder with far more is not a
// model, and listing it would cost more than the proof saves.
constexpr std::size_t MAX_MODEL_ENTRIES = 4096;

// Length-prefixed, so that no file name can pass for another line of the key.
std::string field(std::string_view text) { return std::to_string(text.size()) + ":" + std::string(text); }

long long nanoseconds(const timespec& time) { return static_cast<long long>(time.tv_sec) * 1000000000LL + time.tv_nsec; }

// Size, inode, modification and status-change times of what `path` names
// (symbolic links followed, as libvosk follows them); nothing when it cannot be read.
std::optional<std::string> identity(const fs::path& path) {
  struct stat info {};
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

// The shared library that libvosk's entry points were loaded from.
std::optional<fs::path> speech_library() {
  Dl_info info{};
  if (::dladdr(reinterpret_cast<void*>(&vosk_model_new), &info) == 0 || info.dli_fname == nullptr) return std::nullopt;
  return fs::path(info.dli_fname);
}

std::optional<std::string> file_line(std::string_view kind, const fs::path& path, std::string_view name) {
  const std::optional<std::string> id = identity(path);
  if (!id) return std::nullopt;
  return std::string(kind) + " " + field(name) + " " + *id + "\n";
}

// One line per file under the model folder, in path order.
std::optional<std::string> model_lines(const fs::path& model) {
  std::error_code error;
  fs::recursive_directory_iterator it(model, fs::directory_options::follow_directory_symlink, error);
  if (error) return std::nullopt;
  std::vector<std::pair<std::string, std::string>> files;
  std::size_t entries = 0;
  for (; it != fs::recursive_directory_iterator(); it.increment(error)) {
    if (error || ++entries > MAX_MODEL_ENTRIES) return std::nullopt;
    const bool folder = it->is_directory(error);
    if (error) return std::nullopt;
    if (folder) continue;
    const std::string name = it->path().lexically_relative(model).generic_string();
    std::optional<std::string> line = file_line("file", it->path(), name);
    if (!line) return std::nullopt;
    files.emplace_back(name, std::move(*line));
  }
  if (error) return std::nullopt;
  std::sort(files.begin(), files.end());
  std::string lines;
  for (const auto& file : files) lines += file.second;
  return lines;
}

bool holds(const fs::path& verdict, const std::string& key) {
  std::ifstream in(verdict, std::ios::binary);
  if (!in) return false;
  // One byte more than the key tells a longer file from the key itself.
  std::string text(key.size() + 1, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<std::size_t>(in.gcount()));
  return text == key;
}

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Best effort: a verdict that cannot be written only costs the next start-up a proof.
void remember(const fs::path& folder, const std::string& key) {
  std::error_code error;
  fs::create_directories(folder, error);
  if (error) return;
  std::string temporary = (folder / VERDICT_FILE).string() + ".XXXXXX";
  const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
  if (fd < 0) return;
  const bool written = write_all(fd, key);
  const bool closed = ::close(fd) == 0;
  if (!written || !closed || std::rename(temporary.c_str(), (folder / VERDICT_FILE).c_str()) != 0) {
    ::unlink(temporary.c_str());
  }
}

}  // namespace

fs::path user_cache_folder(const char* home, const char* xdg_cache_home) {
  const fs::path home_path = home == nullptr ? fs::path() : fs::path(home);
  const bool home_usable = home_path.is_absolute();
#if defined(__APPLE__)
  (void)xdg_cache_home;
  return home_usable ? home_path / "Library" / "Caches" / FOLDER_NAME : fs::path();
#else
  const fs::path xdg = xdg_cache_home == nullptr ? fs::path() : fs::path(xdg_cache_home);
  if (xdg.is_absolute()) return xdg / FOLDER_NAME;
  return home_usable ? home_path / ".cache" / FOLDER_NAME : fs::path();
#endif
}

std::optional<std::string> proof_key(const std::string& model, const std::string& program) {
  std::error_code error;
  const fs::path folder = fs::absolute(model, error);
  if (error) return std::nullopt;
  const std::optional<fs::path> library = speech_library();
  if (!library) return std::nullopt;
  const std::optional<std::string> program_line = file_line("program", program, program);
  const std::optional<std::string> library_line = file_line("library", *library, library->string());
  const std::optional<std::string> files = model_lines(folder);
  if (!program_line || !library_line || !files) return std::nullopt;
  return std::string(KEY_HEADER) + "model " + field(folder.string()) + "\n" + *program_line + *library_line + *files;
}

void verify_model_once(const std::string& model, const std::string& program, const fs::path& cache_folder) {
  // Taken before the proof: a model changed while it is proven is proven again next time.
  const std::optional<std::string> key = cache_folder.empty() ? std::nullopt : proof_key(model, program);
  if (key && holds(cache_folder / VERDICT_FILE, *key)) return;
  verify_model(model, program);
  if (key) remember(cache_folder, *key);
}

}  // namespace voice
