// A synthetic Vosk model for tests that decode with the real libvosk (the test
// program links synthetic_speech). Written once per process into a fresh
// temporary folder that is removed at exit.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>

#include "tools/synthetic_speech/synthetic_speech.h"

namespace voice::testing {

class SyntheticModelDir {
 public:
  explicit SyntheticModelDir(bool follow_partials) {
    std::string pattern = (std::filesystem::temp_directory_path() / "synthetic-model-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("Cannot make a folder for the synthetic model");
    root_ = pattern;
    synthetic::write_model(root_, {.follow_partials = follow_partials});
  }
  ~SyntheticModelDir() {
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }
  SyntheticModelDir(const SyntheticModelDir&) = delete;
  SyntheticModelDir& operator=(const SyntheticModelDir&) = delete;

  const std::filesystem::path& path() const { return root_; }

 private:
  std::filesystem::path root_;
};

// `follow_partials` picks the variant whose partial word times follow the audio.
inline const std::filesystem::path& synthetic_model_dir(bool follow_partials = false) {
  if (follow_partials) {
    static const SyntheticModelDir following(true);
    return following.path();
  }
  static const SyntheticModelDir lagging(false);
  return lagging.path();
}

}  // namespace voice::testing
