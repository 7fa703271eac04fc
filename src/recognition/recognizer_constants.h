// The recognizer's units and thresholds, shared by its parts.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace voice {

constexpr int SAMPLE_RATE = 16000;
constexpr int FRAME_SAMPLES = 320;
constexpr int FRAME_BYTES = 640;
constexpr int FRAME_MS = 20;
constexpr int SILENCE_MS = 380;
constexpr int PARTIAL_STABLE_MS = 80;
constexpr int RAW_STABLE_MS = 260;
constexpr double MIN_CONFIDENCE = 0.65;
// The most audio any decoder takes before a rollover replaces it; a model
// that cuts utterances by itself gets a lower limit (max_decoder_ms_for).
constexpr int MAX_DECODER_MS = 24000;
// The most recent audio kept, from which a rollover replays.
constexpr int REPLAY_MS = 3000;
// The most frames one feed gives the decoder, oldest first. After a rollover
// each live frame joins the replay's backlog, which so shrinks by three frames
// a feed: 3 s of replay are caught up within 1 s.
constexpr std::size_t CATCH_UP_FRAMES = 4;

using PcmFrame = std::array<std::uint8_t, FRAME_BYTES>;

}  // namespace voice
