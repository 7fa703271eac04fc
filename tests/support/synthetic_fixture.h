// A synthetic Vosk model for tests that decode with the real libvosk (the test
// program links synthetic_speech). Written once per process into a fresh
// temporary folder that is removed at exit.
#pragma once

#include <filesystem>

#include "support/temp_dir.h"
#include "tools/synthetic_speech/synthetic_speech.h"

namespace voice::testing {

class SyntheticModelDir {
 public:
  explicit SyntheticModelDir(bool follow_partials) {
    synthetic::write_model(root_.path(), {.follow_partials = follow_partials});
  }

  const std::filesystem::path& path() const { return root_.path(); }

 private:
  TempDir root_{"synthetic-model"};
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
