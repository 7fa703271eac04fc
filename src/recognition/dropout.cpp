#include "recognition/dropout.h"

#include <algorithm>
#include <cstdlib>

namespace voice {
namespace {

constexpr int SAMPLES_PER_MS = 16;
// Speech peaks well above this within any millisecond of a word; a gate's edge
// and the noise of a room stay below it.
constexpr int TEAR_PEAK = 1000;
// The torn word's part before the zeros: the decoder may already show it.
constexpr std::int64_t FRAGMENT_BEFORE_MS = 300;
// The decoder shows a word a little after it heard it.
constexpr std::int64_t FRAGMENT_LAG_MS = 200;
// A decoder's word times may miss the zeros by this much.
constexpr double FRAGMENT_EDGE_MS = 60.0;
// No word runs on longer than this after the zeros, voiced or not.
constexpr std::int64_t FRAGMENT_MAX_MS = 600;
// Unvoiced for this long, the speaker paused between words.
constexpr std::int64_t PAUSE_MS = 100;

int magnitude(std::int16_t sample) { return std::abs(static_cast<int>(sample)); }

}  // namespace

void DropoutWatch::hear(std::span<const std::int16_t> samples, std::int64_t end_ms, bool voiced) {
  const std::int64_t start_ms = end_ms - static_cast<std::int64_t>(samples.size()) / SAMPLES_PER_MS;
  for (std::size_t i = 0; i < samples.size(); ++i) {
    const std::int16_t sample = samples[i];
    const std::int64_t at_ms = start_ms + static_cast<std::int64_t>(i) / SAMPLES_PER_MS;
    if (sample == 0) {
      if (closing_) close_run();
      if (zero_run_ == 0) {
        run_start_ms_ = at_ms;
        loud_before_ = std::any_of(recent_.begin(), recent_.end(), [](std::int16_t s) { return magnitude(s) >= TEAR_PEAK; });
      }
      // Known as a tear from its tenth millisecond on, when it began inside a word.
      if (++zero_run_ == DROPOUT_SAMPLES && loud_before_) {
        tears_.push({run_start_ms_, at_ms, at_ms + FRAGMENT_MAX_MS, sounding_since_ms_});
        fragment_open_ = true;
      }
    } else {
      if (zero_run_ >= DROPOUT_SAMPLES) {
        closing_ = Closing{run_start_ms_, at_ms, loud_before_, SAMPLES_PER_MS, 0, sounding_since_ms_};
      }
      zero_run_ = 0;
      if (closing_) {
        closing_->peak_after = std::max(closing_->peak_after, magnitude(sample));
        if (--closing_->samples_left == 0) close_run();
      }
    }
    recent_[recent_at_] = sample;
    recent_at_ = (recent_at_ + 1) % recent_.size();
  }
  end_fragments(end_ms, voiced);
  if (voiced) {
    if (unvoiced_ms_ >= PAUSE_MS) sounding_since_ms_ = start_ms;
    unvoiced_ms_ = 0;
  } else {
    unvoiced_ms_ += end_ms - start_ms;
  }
}

void DropoutWatch::close_run() {
  const Closing run = *closing_;
  closing_.reset();
  if (run.loud_before) {
    // Already known: it only gets its end.
    Tear& tear = tears_[tears_.size() - 1];
    tear.end_ms = run.end_ms;
    tear.fragment_end_ms = run.end_ms + FRAGMENT_MAX_MS;
    fragment_open_ = true;
  } else if (run.peak_after >= TEAR_PEAK) {
    tears_.push({run.start_ms, run.end_ms, run.end_ms + FRAGMENT_MAX_MS, run.sounding_from_ms});
    fragment_open_ = true;
  }
}

void DropoutWatch::end_fragments(std::int64_t end_ms, bool voiced) {
  if (!fragment_open_ || voiced || zero_run_ > 0 || closing_ || tears_.empty()) return;
  Tear& tear = tears_[tears_.size() - 1];
  if (end_ms <= tear.end_ms) return;
  tear.fragment_end_ms = std::min(tear.fragment_end_ms, end_ms + FRAGMENT_LAG_MS);
  fragment_open_ = false;
}

bool DropoutWatch::near_tear(std::int64_t seen_from_ms, std::int64_t seen_ms) const {
  return tears_.any_of([&](const Tear& tear) {
    return seen_ms >= std::max(tear.start_ms - FRAGMENT_BEFORE_MS, tear.sounding_from_ms) &&
           seen_from_ms <= tear.fragment_end_ms;
  });
}

bool DropoutWatch::may_be_fragment(double start_ms, double end_ms) const {
  return tears_.any_of([&](const Tear& tear) {
    const double zeros_start = static_cast<double>(tear.start_ms) - FRAGMENT_EDGE_MS;
    const double zeros_end = static_cast<double>(tear.end_ms) + FRAGMENT_EDGE_MS;
    const double fragment_end = static_cast<double>(tear.fragment_end_ms);
    const bool reaches_the_zeros = end_ms > zeros_start && start_ms < zeros_end;
    const bool within_the_fragment = start_ms >= zeros_end && start_ms < fragment_end &&
                                     end_ms <= fragment_end + FRAGMENT_EDGE_MS;
    return reaches_the_zeros || within_the_fragment;
  });
}

std::optional<std::int64_t> DropoutWatch::fragments_over(std::int64_t audio_ms) const {
  if (tears_.empty() || zero_run_ > 0 || closing_) return std::nullopt;
  const Tear& tear = tears_[tears_.size() - 1];
  if (fragment_open_ && audio_ms < tear.fragment_end_ms) return std::nullopt;
  if (tear.fragment_end_ms > audio_ms) return std::nullopt;
  return tear.fragment_end_ms;
}

void DropoutWatch::reset() {
  recent_.fill(0);
  recent_at_ = 0;
  zero_run_ = 0;
  sounding_since_ms_ = 0;
  unvoiced_ms_ = 0;
  closing_.reset();
  tears_.clear();
  fragment_open_ = false;
}

}  // namespace voice
