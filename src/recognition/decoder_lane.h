// The segment's current speech decoder: where its time zero lies on the audio
// axis, how much it has heard, where its current utterance began, and the
// frames it has yet to hear (the live frame, and after a rollover the replay
// it has not caught up on). Its answers come parsed.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "common/json_writer.h"
#include "recognition/bounded_fifo.h"
#include "recognition/recognizer_constants.h"
#include "recognition/speech_decoder.h"

namespace voice {

class DecoderLane {
 public:
  explicit DecoderLane(SpeechModel& model) : model_(model) {}

  // A new decoder whose time zero is audio time `origin_ms`; the old one, and
  // what it had yet to hear, are dropped.
  void start(std::int64_t origin_ms);
  void stop();
  bool running() const { return decoder_ != nullptr; }

  std::int64_t origin_ms() const { return origin_ms_; }
  // Audio given to the decoder so far.
  std::int64_t heard_ms() const { return heard_ms_; }
  std::int64_t heard_until_ms() const { return origin_ms_ + heard_ms_; }
  // Where the decoder's current utterance began: its origin, or its last endpoint.
  std::int64_t utterance_start_ms() const { return utterance_start_ms_; }
  std::int64_t lag_ms() const { return FRAME_MS * static_cast<std::int64_t>(backlog_.size()); }
  bool caught_up() const { return backlog_.empty(); }

  // Gives the decoder a frame at once, without looking for an endpoint.
  void take(const PcmFrame& frame);
  // Queues a frame for hear().
  void queue(const PcmFrame& frame) { backlog_.push(frame); }
  // Gives the decoder at most `limit` queued frames, oldest first, and runs
  // `on_endpoint` after each one on which it closed an utterance. True when the
  // last frame given closed one.
  bool hear(std::size_t limit, const std::function<void()>& on_endpoint);

  // The decoder's answers, parsed; each is valid until the next read.
  const Json& partial(bool timed);
  const Json& result();
  const Json& final_result();

 private:
  friend struct RecognizerProbe;

  const Json& parsed(const std::string& text);

  SpeechModel& model_;
  std::unique_ptr<SpeechDecoder> decoder_;
  std::int64_t origin_ms_ = 0;
  std::int64_t heard_ms_ = 0;
  std::int64_t utterance_start_ms_ = 0;
  // A feed adds one frame and takes at least one, so a replay and the live frame always fit.
  BoundedFifo<PcmFrame> backlog_{REPLAY_MS / FRAME_MS + 1};

  // The two answers read last and their parses: libvosk repeats most answers
  // word for word from one frame to the next, and parsing is the largest part
  // of a frame's own work. Parsing depends on the text alone, so no new
  // decoder clears them.
  struct ParsedAnswer {
    std::string text;
    Json json;
  };
  std::array<ParsedAnswer, 2> parsed_;
  std::size_t parsed_last_ = 0;
};

}  // namespace voice
