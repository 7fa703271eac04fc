/*
 * Runs one decoder at a time and keeps its clock in step with the frames it is given. start() must
 * come before frames or reads, since the decoder pointer is null until then and after stop().
 * Frames go in directly through take() or from the backlog through hear(), and answers come back
 * through a small parse cache.
 */
#include "recognition/decoder_lane.h"

#include <algorithm>

namespace voice {

void DecoderLane::start(std::int64_t origin_ms) {
  decoder_ = model_.make_decoder();
  origin_ms_ = origin_ms;
  heard_ms_ = 0;
  utterance_start_ms_ = origin_ms;
  backlog_.clear();
}

void DecoderLane::stop() {
  decoder_.reset();
  origin_ms_ = 0;
  heard_ms_ = 0;
  utterance_start_ms_ = 0;
  backlog_.clear();
}

void DecoderLane::take(const PcmFrame& frame) {
  decoder_->accept_waveform(frame);
  heard_ms_ += FRAME_MS;
}

bool DecoderLane::hear(std::size_t limit, const std::function<void()>& on_endpoint) {
  const std::size_t count = std::min(limit, backlog_.size());
  bool closed = false;
  for (std::size_t i = 0; i < count; ++i) {
    // The clock moves before the callback, so on_endpoint sees heard_until_ms() including the
    // closing frame, while utterance_start_ms() still gives the closed utterance's start.
    heard_ms_ += FRAME_MS;
    closed = decoder_->accept_waveform(backlog_[0]);
    backlog_.pop_front();
    if (closed) {
      on_endpoint();
      utterance_start_ms_ = heard_until_ms();
    }
  }
  return closed;
}

const Json& DecoderLane::partial(bool timed) {
  decoder_->set_partial_words(timed);
  const Json& answer = parsed(decoder_->partial_result());
  decoder_->set_partial_words(true);
  return answer;
}

const Json& DecoderLane::result() { return parsed(decoder_->result()); }

const Json& DecoderLane::final_result() { return parsed(decoder_->final_result()); }

const Json& DecoderLane::parsed(const std::string& text) {
  for (std::size_t i = 0; i < parsed_.size(); ++i) {
    if (!parsed_[i].text.empty() && parsed_[i].text == text) {
      parsed_last_ = i;
      return parsed_[i].json;
    }
  }
  // The untimed and the timed answer alternate: replace the one not read last.
  Json json = Json::parse(text);
  // Parsing comes first, so text that makes it throw leaves both slots untouched.
  ParsedAnswer& slot = parsed_[1 - parsed_last_];
  slot.json = std::move(json);
  slot.text = text;
  parsed_last_ = 1 - parsed_last_;
  return slot.json;
}

}  // namespace voice
