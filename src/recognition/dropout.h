// A dropout is audio lost on its way in: a stalled player, a starved device or
// a dropped packet leaves exact zeros, while a quiet room always leaves some
// noise in the samples. The decoder hears such a gap inside a word as a word
// boundary and may make a word of the fragment after it.
#pragma once

#include <cstdint>
#include <span>

namespace voice {

// 10 ms of exact zeros.
constexpr int DROPOUT_SAMPLES = 160;

// Follows the run of exact zeros across consecutive frames.
class DropoutDetector {
 public:
  // True when the frame holds, ends or continues a run of at least
  // DROPOUT_SAMPLES zeros.
  bool in(std::span<const std::int16_t> samples) {
    bool found = false;
    for (const std::int16_t sample : samples) {
      run_ = sample == 0 ? run_ + 1 : 0;
      found = found || run_ >= DROPOUT_SAMPLES;
    }
    return found;
  }
  void reset() { run_ = 0; }

 private:
  int run_ = 0;
};

}  // namespace voice
