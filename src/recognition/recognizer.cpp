/*
 * Turns 20 ms PCM frames into spell results, one segment of speech at a time. feed() measures a
 * frame, keeps it as pre-roll until enough recent frames are voiced, then opens a decoder on that
 * pre-roll and queues later frames for it. The decoder's partials go to the raw path and then to
 * the timed one, and both work against the same record_. Long enough silence, or finish(), reads
 * the final result and resets the state for the next segment. Within a segment audio_ms_ only
 * grows, so decoders and dropouts share one time axis.
 */
#include "recognition/recognizer.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <stdexcept>

#include "recognition/rollover.h"
#include "recognition/vocabulary.h"

namespace voice {
namespace {

// On samples scaled to [-1, 1): 0.003 is an RMS of about 98 in int16 units.
constexpr double VOICE_RMS_GATE = 0.003;
// How far before the model's forced cut the rollover comes.
constexpr std::int64_t FORCED_CUT_MARGIN_MS = 2000;
// Each decoder takes at least as much new audio as it was given as replay.
constexpr std::int64_t MIN_DECODER_MS = 2 * REPLAY_MS;
// Samples at the end of the audio that tell whether a release came in a pause.
constexpr std::size_t TAIL_SAMPLES = 160;
// The level is full from an RMS of 1/6 on; anything louder is capped at 1.0.
constexpr double LEVEL_GAIN = 6.0;
constexpr std::size_t REJECTED_TEXT_CODE_POINTS = 500;

// Float sum in pairwise order (blocks of 128 with eight running sums), so that
// the rounding error of 320 squares stays near that of a single addition.
float pairwise_sum(const float* values, std::size_t n) {
  if (n < 8) {
    float sum = 0.0F;
    for (std::size_t i = 0; i < n; ++i) sum += values[i];
    return sum;
  }
  if (n <= 128) {
    float r[8];
    for (std::size_t j = 0; j < 8; ++j) r[j] = values[j];
    std::size_t i = 8;
    for (; i < n - n % 8; i += 8) {
      for (std::size_t j = 0; j < 8; ++j) r[j] += values[i + j];
    }
    float sum = ((r[0] + r[1]) + (r[2] + r[3])) + ((r[4] + r[5]) + (r[6] + r[7]));
    for (; i < n; ++i) sum += values[i];
    return sum;
  }
  std::size_t half = n / 2;
  // A left half that is a multiple of 8 leaves the odd samples to the right one. A frame's 320
  // squares split into 160 + 160, then into four blocks of 80, each summed in the eight lanes
  // above.
  half -= half % 8;
  return pairwise_sum(values, half) + pairwise_sum(values + half, n - half);
}

// The last `count` code points of UTF-8 text.
std::string last_code_points(const std::string& text, std::size_t count) {
  std::size_t begin = text.size();
  std::size_t seen = 0;
  while (begin > 0 && seen < count) {
    --begin;
    // Continuation bytes (10xxxxxx) are stepped over uncounted, so the cut lands on a lead byte
    // and splits no character.
    if ((static_cast<unsigned char>(text[begin]) & 0xC0) != 0x80) ++seen;
  }
  return text.substr(begin);
}

void append(ResultBatch& to, ResultBatch from) {
  if (to.empty()) {
    to = std::move(from);
  } else {
    to.insert(to.end(), std::make_move_iterator(from.begin()), std::make_move_iterator(from.end()));
  }
}

}  // namespace

std::int64_t max_decoder_ms_for(std::optional<std::int64_t> forced_cut_ms) {
  if (!forced_cut_ms) return MAX_DECODER_MS;
  // Rounded down to whole frames, since a decoder hears whole frames: a cut at 20010 ms gives
  // 18010, then 18000, before the clamp.
  const std::int64_t below_cut = (*forced_cut_ms - FORCED_CUT_MARGIN_MS) / FRAME_MS * FRAME_MS;
  return std::clamp<std::int64_t>(below_cut, MIN_DECODER_MS, MAX_DECODER_MS);
}

double steady_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

SpellRecognizer::SpellRecognizer(SpeechModel& model, ResultObserver on_result)
    : SpellRecognizer(model, RecognizerOptions{std::move(on_result)}) {}

SpellRecognizer::SpellRecognizer(SpeechModel& model, RecognizerOptions options)
    : max_decoder_ms_(max_decoder_ms_for(model.forced_cut_ms())),
      on_result_(options.on_result ? std::move(options.on_result) : [](const SpellResult&) {}),
      clock_(options.clock ? std::move(options.clock) : steady_seconds),
      make_detector_(options.make_detector ? std::move(options.make_detector) : make_webrtc_detector),
      lane_(model) {
  // Runs after the defaults above are in place, because it calls make_detector_.
  reset();
}

void SpellRecognizer::reset() {
  vad_ = make_detector_();
  pre_.clear();
  votes_.clear();
  history_.clear();
  silence_ms_ = 0;
  speech_ms_ = 0;
  audio_ms_ = 0;
  level_ = 0.0;
  last_capture_.reset();
  lane_.stop();
  record_.clear();
  timed_.clear();
  // Not just clear(): audio time restarts at 0, so the mark of the tears already counted must go
  // back too. Left at 9000, it would hide a tear whose fragments end at 3000 in the next segment.
  raw_.reset();
  dropouts_.reset();
}

ResultBatch SpellRecognizer::feed(std::span<const std::uint8_t> pcm, std::optional<double> captured_monotonic) {
  // Checked before anything changes, so a refused frame leaves the segment as it was.
  if (pcm.size() != FRAME_BYTES) {
    throw std::invalid_argument("Audio must be exactly 20 ms of mono PCM int16/16000 Hz");
  }
  last_capture_ = captured_monotonic ? *captured_monotonic : clock_();

  std::array<std::int16_t, FRAME_SAMPLES> samples;
  std::array<float, FRAME_SAMPLES> squares;
  for (int i = 0; i < FRAME_SAMPLES; ++i) {
    samples[i] = static_cast<std::int16_t>(static_cast<std::uint16_t>(pcm[2 * i] | (pcm[2 * i + 1] << 8)));
    float value = static_cast<float>(samples[i]) / 32768.0F;
    squares[i] = value * value;
  }
  const double rms =
      std::sqrt(pairwise_sum(squares.data(), squares.size()) / static_cast<float>(FRAME_SAMPLES));
  level_ = std::min(1.0, rms * LEVEL_GAIN);
  // The gate comes first, so the detector is not run on frames at or below it.
  const bool voiced = rms > VOICE_RMS_GATE && vad_->is_speech(samples);

  PcmFrame frame;
  std::copy(pcm.begin(), pcm.end(), frame.begin());
  // Advanced before the frame is used: audio_ms_ is the time at which this frame ends, as
  // dropouts_.hear() and _start() expect.
  audio_ms_ += FRAME_MS;
  history_.push(frame);
  dropouts_.hear(samples, audio_ms_, voiced);

  if (!active()) {
    pre_.push({frame, voiced});
    votes_.push(voiced ? 1 : 0);
    int voiced_votes = 0;
    for (std::size_t i = 0; i < votes_.size(); ++i) voiced_votes += votes_[i];
    // The current frame is already in pre_, so _start() gives it to the decoder with the rest;
    // queueing it as well would make it heard twice.
    if (voiced_votes >= 2) _start();
    return {};
  }

  if (voiced) {
    speech_ms_ += FRAME_MS;
    silence_ms_ = 0;
  } else {
    silence_ms_ += FRAME_MS;
  }

  // The segment's final result must cover all of its audio.
  const bool segment_ends = silence_ms_ >= SILENCE_MS;
  lane_.queue(frame);
  ResultBatch results = _catch_up(segment_ends ? REPLAY_MS / FRAME_MS + 1 : CATCH_UP_FRAMES);
  // The end of the segment comes before any rollover. A rollover waits for an empty backlog,
  // because starting a decoder drops the frames the old one had yet to hear; the earlier of the
  // two also waits for a pause.
  if (segment_ends) {
    append(results, _finish_results());
  } else if (lane_.caught_up() && lane_.heard_ms() >= max_decoder_ms_) {
    append(results, _rollover(false));
  } else if (lane_.caught_up() && lane_.heard_ms() >= pause_rollover_from_ms(max_decoder_ms_) &&
             silence_ms_ >= ROLLOVER_PAUSE_MS) {
    append(results, _rollover(true));
  }
  return _pack(std::move(results));
}

ResultBatch SpellRecognizer::finish() {
  ResultBatch results = _catch_up(REPLAY_MS / FRAME_MS + 1);
  append(results, _finish_results());
  return _pack(std::move(results));
}

void SpellRecognizer::_start() {
  // The first held frame began this long ago: at 600 ms with 10 frames held, the origin is 400 ms.
  _new_decoder(audio_ms_ - FRAME_MS * static_cast<std::int64_t>(pre_.size()));
  for (std::size_t i = 0; i < pre_.size(); ++i) {
    const auto& [frame, voiced] = pre_[i];
    lane_.take(frame);
    if (voiced) speech_ms_ += FRAME_MS;
  }
  pre_.clear();
}

void SpellRecognizer::_new_decoder(std::int64_t origin_ms) {
  lane_.start(origin_ms);
  timed_.clear();
  // The origin becomes the raw path's last read, so a word first seen next may lie anywhere from
  // there on. dropouts_ keeps its tears, whose times stay valid across decoders.
  raw_.clear(origin_ms);
  record_.begin_utterance(static_cast<double>(origin_ms));
}

ResultBatch SpellRecognizer::_catch_up(std::size_t limit) {
  ResultBatch results;
  const std::int64_t heard_before = lane_.heard_ms();
  const bool closed = lane_.hear(limit, [&] { append(results, _on_endpoint()); });
  // Partials are read only when new audio was heard, none is waiting, and the last frame closed no
  // utterance; after an endpoint its result has already been consumed.
  if (lane_.heard_ms() > heard_before && !closed && lane_.caught_up()) append(results, _read_partials());
  return results;
}

ResultBatch SpellRecognizer::_read_partials() {
  // Raw first: the timed path can then use raw_.heard_words() as a reading of the same decoder
  // state. Each answer is consumed before the next read, which may invalidate it.
  ResultBatch results = _consume_raw(lane_.partial(false));
  append(results, _consume(lane_.partial(true), false));
  return results;
}

ResultBatch SpellRecognizer::_on_endpoint() {
  ResultBatch results = _consume(lane_.result(), true);
  // Only now: the timed path has matched the endpoint result against the committed prefix.
  raw_.clear(lane_.heard_until_ms());
  record_.begin_utterance(static_cast<double>(lane_.heard_until_ms()));
  return results;
}

ResultBatch SpellRecognizer::_finish_results() {
  if (!active()) return {};
  // Audio that stopped while still sounding (a release inside a word) leaves a
  // final result that the decoder had to force.
  FinalLimits limits;
  const Json hypothesis = normalize_hypothesis(_ended_in_quiet() ? lane_.final_result() : _read_forced_final(true, limits), true);
  ResultBatch results = _consume(hypothesis, true, limits);
  const auto text = hypothesis.find("text");
  // Asked after _consume(), since the final result itself may still report a word. Text with
  // nothing reported becomes one rejection; empty text gives none.
  if (!record_.reported_any() && text != hypothesis.end() && text->is_string() &&
      !text->get_ref<const std::string&>().empty()) {
    SpellResult rejected;
    rejected.kind = ResultKind::rejected;
    rejected.accepted = false;
    rejected.text = last_code_points(text->get_ref<const std::string&>(), REJECTED_TEXT_CODE_POINTS);
    rejected.confidence = 0.0;
    rejected.reason = SpellResult::REJECTED_REASON;
    results.push_back(std::move(rejected));
  }
  // Last, because it clears the record_ consulted above. Without an active segment this is not
  // reached, and the pre-roll and votes stay.
  reset();
  return results;
}

bool SpellRecognizer::_ended_in_quiet() const {
  if (silence_ms_ >= SILENCE_MS || history_.empty()) return true;
  // The last 10 ms of the audio, as the level is measured.
  const PcmFrame& last = history_[history_.size() - 1];
  std::array<float, TAIL_SAMPLES> squares;
  for (std::size_t i = 0; i < TAIL_SAMPLES; ++i) {
    // Byte offset of the sample: the tail is samples 160 to 319, so i = 0 reads bytes 320 and 321,
    // low byte first.
    const std::size_t at = 2 * (FRAME_SAMPLES - TAIL_SAMPLES + i);
    const float value = static_cast<float>(static_cast<std::int16_t>(static_cast<std::uint16_t>(last[at] | (last[at + 1] << 8)))) / 32768.0F;
    squares[i] = value * value;
  }
  return std::sqrt(pairwise_sum(squares.data(), squares.size()) / static_cast<float>(TAIL_SAMPLES)) <= VOICE_RMS_GATE;
}

ResultBatch SpellRecognizer::_pack(ResultBatch results) {
  // Callers do this last, so at a segment's end the observer runs when the recognizer has already
  // been reset.
  for (const SpellResult& result : results) on_result_(result);
  return results;
}

ResultBatch SpellRecognizer::_consume(const Json& data, bool final, const FinalLimits& limits) {
  // The decoder counts from its own time zero, so its origin goes along with the audio time.
  const TimedCall call{audio_ms_, speech_ms_, lane_.origin_ms(), last_capture_, &clock_};
  return timed_.consume(data, final, call, record_, raw_, dropouts_, limits);
}

ResultBatch SpellRecognizer::_consume_raw(const Json& data) {
  return raw_.consume(data, RawCall{audio_ms_, speech_ms_}, record_, dropouts_);
}

}  // namespace voice
