// End-to-end runs of the recognizer on the real libvosk: a synthetic model and
// synthetic speech from build/synthetic-speech, decoded frame by frame.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "recognition/recognizer.h"
#include "recognition/vocabulary.h"
#include "recognition/vosk_decoder.h"
#include "worker/program_run.h"

namespace voice::testing {

struct SpokenWord {
  std::string word;
  double start_ms = 0.0, end_ms = 0.0;
  bool ambiguous = false;
};

struct Decoded {
  std::vector<SpellResult> results;  // every result, in order, the final flush included
  // For each result, the file time (end of the frame fed) at which it came; with
  // `emitted_audio_ms` it maps the recognizer's audio times onto the file.
  std::vector<std::int64_t> file_ms;
  std::vector<SpokenWord> truth;
};

class SyntheticSpeech {
 public:
  SyntheticSpeech() {
    char dir_template[] = "/tmp/recognition-e2e-XXXXXX";
    if (mkdtemp(dir_template) == nullptr) throw std::runtime_error("mkdtemp failed");
    dir_ = dir_template;
  }
  ~SyntheticSpeech() { std::filesystem::remove_all(dir_); }
  SyntheticSpeech(const SyntheticSpeech&) = delete;
  SyntheticSpeech& operator=(const SyntheticSpeech&) = delete;

  // A model directory; `follow_partials` makes partial word times follow the audio.
  VoskModel& model(bool follow_partials) {
    auto& slot = follow_partials ? follow_model_ : model_;
    if (!slot) {
      const std::string dir = (dir_ / (follow_partials ? "model-follow" : "model")).string();
      std::vector<std::string> args{"model", dir};
      if (follow_partials) args.push_back("--follow-partials");
      run(args);
      silence_decoder_log();
      slot = VoskModel::load(dir);
    }
    return *slot;
  }

  struct Rendered {
    std::string pcm;  // 16-bit little-endian samples
    std::vector<SpokenWord> truth;
  };
  Rendered render(const std::string& script, int seed = 1) {
    const std::string wav = (dir_ / ("speech" + std::to_string(++files_) + ".wav")).string();
    run({"wav", wav, script, "--seed", std::to_string(seed)});
    Rendered rendered{data_chunk(read_text(wav)), {}};
    for (const auto& entry : Json::parse(read_text(wav + ".truth.json"))) {
      rendered.truth.push_back({entry["word"], entry["start_ms"], entry["end_ms"], entry["ambiguous"]});
    }
    return rendered;
  }

  // Renders `script`, feeds it to a fresh recognizer frame by frame and
  // finishes; queue delays are 0 because the clock stands still.
  Decoded decode(const std::string& script, bool follow_partials, int seed = 1) {
    SpeechModel& speech_model = model(follow_partials);
    Rendered rendered = render(script, seed);

    RecognizerOptions options;
    options.clock = [] { return 0.0; };
    SpellRecognizer recognizer(speech_model, options);
    Decoded decoded;
    const std::string& pcm = rendered.pcm;
    for (std::size_t at = 0; at + FRAME_BYTES <= pcm.size(); at += FRAME_BYTES) {
      std::span<const std::uint8_t> frame(reinterpret_cast<const std::uint8_t*>(pcm.data()) + at, FRAME_BYTES);
      for (auto& result : recognizer.feed(frame, 0.0)) {
        decoded.results.push_back(std::move(result));
        decoded.file_ms.push_back(static_cast<std::int64_t>((at + FRAME_BYTES) / FRAME_BYTES * FRAME_MS));
      }
    }
    const auto end_ms = static_cast<std::int64_t>(pcm.size() / FRAME_BYTES * FRAME_MS);
    for (auto& result : recognizer.finish()) {
      decoded.results.push_back(std::move(result));
      decoded.file_ms.push_back(end_ms);
    }
    decoded.truth = std::move(rendered.truth);
    return decoded;
  }

 private:
  void run(const std::vector<std::string>& args) {
    const ProgramRun made = run_program(std::string(VOICE_WORKER_BUILD_DIR) + "/synthetic-speech", args);
    if (made.exit_code != 0) throw std::runtime_error("synthetic-speech failed: " + made.err);
  }

  // The samples of a RIFF WAVE file's "data" chunk.
  static std::string data_chunk(const std::string& wav) {
    std::size_t at = 12;
    while (at + 8 <= wav.size()) {
      std::uint32_t size = 0;
      for (int i = 0; i < 4; ++i) size |= static_cast<std::uint32_t>(static_cast<unsigned char>(wav[at + 4 + i])) << (8 * i);
      if (wav.compare(at, 4, "data") == 0) return wav.substr(at + 8, size);
      at += 8 + size + (size % 2);
    }
    throw std::runtime_error("no data chunk");
  }

  std::filesystem::path dir_;
  std::unique_ptr<VoskModel> model_, follow_model_;
  int files_ = 0;
};

// The spell words as spoken: canonical words, fireball halves joined with no
// gap merged into one occurrence; ordinary words left out.
inline std::vector<SpokenWord> spoken_spell_words(const std::vector<SpokenWord>& truth) {
  std::vector<SpokenWord> out;
  for (std::size_t i = 0; i < truth.size(); ++i) {
    if (i + 1 < truth.size() && FIREBALL_PREFIXES.contains(truth[i].word) &&
        FIREBALL_SUFFIXES.contains(truth[i + 1].word) && truth[i].end_ms == truth[i + 1].start_ms) {
      out.push_back({"фаербол", truth[i].start_ms, truth[i + 1].end_ms, truth[i].ambiguous || truth[i + 1].ambiguous});
      ++i;
    } else if (is_spell_word(canonical_word(truth[i].word))) {
      out.push_back({canonical_word(truth[i].word), truth[i].start_ms, truth[i].end_ms, truth[i].ambiguous});
    }
  }
  return out;
}

inline std::vector<SpellResult> accepted(const std::vector<SpellResult>& results) {
  std::vector<SpellResult> out;
  std::copy_if(results.begin(), results.end(), std::back_inserter(out), [](const auto& r) { return r.accepted; });
  return out;
}

inline double median(std::vector<double> values) {
  if (values.empty()) return 0.0;
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2.0;
}

}  // namespace voice::testing
