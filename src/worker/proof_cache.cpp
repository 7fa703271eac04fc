#include "worker/proof_cache.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "recognition/vosk_api.h"
#include "worker/files.h"
#include "worker/model_check.h"
#include "worker/program_file.h"

namespace voice {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view KEY_HEADER = "voice-worker model proof 1\n";
constexpr const char* VERDICT_FILE = "model-proof";
// A model folder holds a few dozen files; a folder with far more is not a
// model, and listing it would cost more than the proof saves.
constexpr std::size_t MAX_MODEL_ENTRIES = 4096;

// Length-prefixed, so that no file name can pass for another line of the key.
std::string field(std::string_view text) { return std::to_string(text.size()) + ":" + std::string(text); }

// The shared library that libvosk's entry points were loaded from.
std::optional<fs::path> speech_library() { return library_file(reinterpret_cast<const void*>(&vosk_model_new)); }

std::optional<std::string> file_line(std::string_view kind, const fs::path& path, std::string_view name) {
  const std::optional<std::string> id = file_identity(path);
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
    const std::u8string relative = it->path().lexically_relative(model).generic_u8string();
    const std::string name(relative.begin(), relative.end());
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

// Best effort: a verdict that cannot be written only costs the next start-up a proof.
void remember(const fs::path& folder, const std::string& key) {
  std::error_code error;
  fs::create_directories(folder, error);
  if (!error) replace_file(folder / VERDICT_FILE, key);
}

}  // namespace

std::optional<std::string> proof_key(const std::string& model, const std::string& program) {
  std::error_code error;
  const fs::path folder = fs::absolute(utf8_path(model), error);
  if (error) return std::nullopt;
  const std::optional<fs::path> library = speech_library();
  if (!library) return std::nullopt;
  const std::optional<std::string> program_line = file_line("program", utf8_path(program), program);
  const std::optional<std::string> library_line = file_line("library", *library, utf8_text(*library));
  const std::optional<std::string> files = model_lines(folder);
  if (!program_line || !library_line || !files) return std::nullopt;
  return std::string(KEY_HEADER) + "model " + field(utf8_text(folder)) + "\n" + *program_line + *library_line + *files;
}

void verify_model_once(const std::string& model, const std::string& program, const fs::path& cache_folder) {
  // Taken before the proof: a model changed while it is proven is proven again next time.
  const std::optional<std::string> key = cache_folder.empty() ? std::nullopt : proof_key(model, program);
  if (key && holds(cache_folder / VERDICT_FILE, *key)) return;
  verify_model(model, program);
  if (key) remember(cache_folder, *key);
}

}  // namespace voice
