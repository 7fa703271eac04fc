// A dropout is audio lost on its way in: a stalled player, a starved device or
// a dropped packet leaves exact zeros in the middle of whatever was sounding.
// The decoder hears such a gap inside a word as a word boundary and may make a
// word of the fragment on either side of it. Exact zeros alone are no dropout:
// a noise gate, or a line that is silent by design, closes on quiet audio and
// opens on quiet audio, while a dropout tears through a word and leaves loud
// audio on at least one side of its zeros.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include "recognition/bounded_fifo.h"

namespace voice {

// 10 ms of exact zeros.
constexpr int DROPOUT_SAMPLES = 160;

// Audio time around a tear in which a fragment of the torn word can lie.
struct Tear {
  std::int64_t start_ms = 0;
  std::int64_t end_ms = 0;
  // The fragment after the zeros ends with the torn word: at the first unvoiced
  // frame, and soon after at the latest.
  std::int64_t fragment_end_ms = 0;
  // The torn word began no earlier: the speaker's last pause before the zeros ended here.
  std::int64_t sounding_from_ms = 0;
};

class DropoutWatch {
 public:
  // Follows the samples of one frame that ends at audio time `end_ms`.
  void hear(std::span<const std::int16_t> samples, std::int64_t end_ms, bool voiced);
  // An occurrence that the decoder first showed somewhere from `seen_from_ms`
  // to `seen_ms` may be a fragment of a torn word; not one it showed before the
  // torn word began to sound.
  bool near_tear(std::int64_t seen_from_ms, std::int64_t seen_ms) const;
  // A word that a timed hypothesis placed at [start_ms, end_ms] may be a
  // fragment of a torn word: it reaches the zeros of a tear or lies in the
  // fragment after them. One that ended before the zeros began, or began after
  // them and runs on past the fragment, was heard whole.
  bool may_be_fragment(double start_ms, double end_ms) const;
  // Where the fragments of the latest tear end, once that lies at or before
  // `audio_ms`: the words the decoder shows by then are all it can have made of them.
  std::optional<std::int64_t> fragments_over(std::int64_t audio_ms) const;
  void reset();

 private:
  friend struct RecognizerProbe;

  void close_run();
  void end_fragments(std::int64_t at_ms, bool voiced);

  // Loudest sample of the last millisecond heard, kept as a ring.
  std::array<std::int16_t, 16> recent_{};
  std::size_t recent_at_ = 0;
  int zero_run_ = 0;
  std::int64_t run_start_ms_ = 0;
  bool loud_before_ = false;
  // Where the audio after the speaker's last pause began, and how long the
  // unvoiced audio up to now has lasted.
  std::int64_t sounding_since_ms_ = 0;
  std::int64_t unvoiced_ms_ = 0;
  // A run of zeros that ended, waiting for the millisecond after it.
  struct Closing {
    std::int64_t start_ms = 0;
    std::int64_t end_ms = 0;
    bool loud_before = false;
    int samples_left = 0;
    int peak_after = 0;
    std::int64_t sounding_from_ms = 0;
  };
  std::optional<Closing> closing_;
  BoundedFifo<Tear> tears_{8};
  bool fragment_open_ = false;
};

}  // namespace voice
