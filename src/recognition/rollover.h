// When a decoder is replaced during long speech, and where its successor
// starts. The decoder must be replaced before the model cuts an utterance by
// itself in the middle of a word. Best is a pause: every word said has ended,
// the old decoder's final result holds them all, and the new decoder starts
// afresh with nothing to hear again. Speech that gives no pause in the seconds
// before the limit is cut at the limit: the old decoder's final result is
// taken as far as it heard words in full (forced_end.h), and the new decoder
// starts where those end, hearing the unfinished rest again from the kept audio.
#pragma once

#include <cstdint>

namespace voice {

// Unvoiced audio that makes a pause to roll over at.
constexpr std::int64_t ROLLOVER_PAUSE_MS = 160;

// From how much decoder audio on a pause is taken, for the limit `limit_ms`.
std::int64_t pause_rollover_from_ms(std::int64_t limit_ms);

// The new decoder's origin at a rollover in speech: where the words heard in
// full end (`heard_in_full_until_ms`, negative infinity for none), on a frame
// boundary, but not before the old decoder's current utterance began nor
// before the kept audio, and not after the present.
std::int64_t replay_origin_ms(double heard_in_full_until_ms, std::int64_t utterance_start_ms,
                              std::int64_t history_origin_ms, std::int64_t audio_ms);

}  // namespace voice
