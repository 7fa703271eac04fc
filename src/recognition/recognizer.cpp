#include "recognition/recognizer.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <stdexcept>

#include "recognition/vocabulary.h"

namespace voice {
namespace {

constexpr double VOICE_RMS_GATE = 0.003;
// How far before the model's forced cut the rollover comes.
constexpr std::int64_t FORCED_CUT_MARGIN_MS = 2000;
// Each decoder takes at least as much new audio as it was given as replay.
constexpr std::int64_t MIN_DECODER_MS = 2 * REPLAY_MS;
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
  half -= half % 8;
  return pairwise_sum(values, half) + pairwise_sum(values + half, n - half);
}

// The last `count` code points of UTF-8 text.
std::string last_code_points(const std::string& text, std::size_t count) {
  std::size_t begin = text.size();
  std::size_t seen = 0;
  while (begin > 0 && seen < count) {
    --begin;
    if ((static_cast<unsigned char>(text[begin]) & 0xC0) != 0x80) ++seen;
  }
  return text.substr(begin);
}

void append(ResultBatch& to, ResultBatch&& from) {
  if (to.empty()) {
    to = std::move(from);
  } else {
    to.insert(to.end(), std::make_move_iterator(from.begin()), std::make_move_iterator(from.end()));
  }
}

}  // namespace

std::int64_t max_decoder_ms_for(std::optional<std::int64_t> forced_cut_ms) {
  if (!forced_cut_ms) return MAX_DECODER_MS;
  const std::int64_t below_cut = (*forced_cut_ms - FORCED_CUT_MARGIN_MS) / FRAME_MS * FRAME_MS;
  return std::clamp<std::int64_t>(below_cut, MIN_DECODER_MS, MAX_DECODER_MS);
}

double steady_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

SpellRecognizer::SpellRecognizer(SpeechModel& model, ResultObserver on_result)
    : SpellRecognizer(model, RecognizerOptions{std::move(on_result)}) {}

SpellRecognizer::SpellRecognizer(SpeechModel& model, RecognizerOptions options)
    : model_(model),
      max_decoder_ms_(max_decoder_ms_for(model.forced_cut_ms())),
      on_result_(options.on_result ? std::move(options.on_result) : [](const SpellResult&) {}),
      clock_(options.clock ? std::move(options.clock) : steady_seconds),
      make_detector_(options.make_detector ? std::move(options.make_detector) : make_webrtc_detector) {
  reset();
}

void SpellRecognizer::reset() {
  vad_ = make_detector_();
  pre_.clear();
  votes_.clear();
  history_.clear();
  unheard_.clear();
  active_ = false;
  silence_ms_ = 0;
  speech_ms_ = 0;
  audio_ms_ = 0;
  level_ = 0.0;
  full_.reset();
  decoder_origin_ms_ = 0;
  decoder_ms_ = 0;
  closed_words_.clear();
  replay_seed_.clear();
  committed_ms_ = -1.0;
  firm_committed_ms_ = -1.0;
  pending_.clear();
  emitted_.clear();
  _clear_raw_state();
  dropout_detector_.reset();
  dropout_.reset();
  segment_had_command_ = false;
  last_capture_.reset();
}

ResultBatch SpellRecognizer::feed(std::span<const std::uint8_t> pcm, std::optional<double> captured_monotonic) {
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
  const bool voiced = rms > VOICE_RMS_GATE && vad_->is_speech(samples);
  const bool dropout = dropout_detector_.in(samples);

  PcmFrame frame;
  std::copy(pcm.begin(), pcm.end(), frame.begin());
  audio_ms_ += FRAME_MS;
  history_.push(frame);

  if (!active_) {
    pre_.push({frame, voiced});
    votes_.push(voiced ? 1 : 0);
    int voiced_votes = 0;
    for (std::size_t i = 0; i < votes_.size(); ++i) voiced_votes += votes_[i];
    if (voiced_votes >= 2) _start();
    return {};
  }

  if (voiced) {
    speech_ms_ += FRAME_MS;
    silence_ms_ = 0;
  } else {
    silence_ms_ += FRAME_MS;
  }
  if (dropout) _note_dropout();

  // The segment's final result must cover all of its audio.
  const bool segment_ends = silence_ms_ >= SILENCE_MS;
  unheard_.push(frame);
  ResultBatch results = _catch_up(segment_ends ? unheard_.size() : CATCH_UP_FRAMES);
  if (segment_ends) {
    append(results, _finish_results());
  } else if (decoder_ms_ >= max_decoder_ms_) {
    append(results, _rollover());
  }
  return _pack(std::move(results));
}

ResultBatch SpellRecognizer::finish() {
  ResultBatch results = _catch_up(unheard_.size());
  append(results, _finish_results());
  return _pack(std::move(results));
}

void SpellRecognizer::_start() {
  active_ = true;
  _new_decoder(audio_ms_ - FRAME_MS * static_cast<std::int64_t>(pre_.size()));
  for (std::size_t i = 0; i < pre_.size(); ++i) {
    const auto& [frame, voiced] = pre_[i];
    full_->accept_waveform(frame);
    decoder_ms_ += FRAME_MS;
    if (voiced) speech_ms_ += FRAME_MS;
  }
  pre_.clear();
}

void SpellRecognizer::_new_decoder(std::int64_t origin_ms) {
  _forget_dropout_before(origin_ms);
  full_ = model_.make_decoder();
  decoder_origin_ms_ = origin_ms;
  decoder_ms_ = 0;
  closed_words_.clear();
  replay_seed_.clear();
  pending_.clear();
  _clear_raw_state();
}

void SpellRecognizer::_clear_raw_state() {
  raw_committed_ = 0;
  raw_committed_words_.clear();
  raw_committed_end_ms_.reset();
  raw_suspended_ = false;
  raw_pending_.clear();
  raw_alias_evidence_.clear();
  raw_last_spell_words_.clear();
}

void SpellRecognizer::_note_dropout() {
  if (dropout_) {
    dropout_->last_ms = audio_ms_;
  } else {
    dropout_ = Dropout{audio_ms_, audio_ms_};
  }
}

void SpellRecognizer::_forget_dropout_before(std::int64_t origin_ms) {
  if (dropout_ && dropout_->last_ms <= origin_ms) dropout_.reset();
}

ResultBatch SpellRecognizer::_catch_up(std::size_t limit) {
  const std::size_t count = std::min(limit, unheard_.size());
  ResultBatch results;
  bool closed = false;
  for (std::size_t i = 0; i < count; ++i) {
    decoder_ms_ += FRAME_MS;
    closed = full_->accept_waveform(unheard_[0]);
    unheard_.pop_front();
    if (closed) append(results, _on_endpoint());
  }
  if (count > 0 && !closed && unheard_.empty()) append(results, _read_partials());
  return results;
}

ResultBatch SpellRecognizer::_read_partials() {
  full_->set_partial_words(false);
  ResultBatch results = _consume_raw(_read_hypothesis(full_->partial_result()));
  full_->set_partial_words(true);
  append(results, _consume(_read_hypothesis(full_->partial_result()), false));
  return results;
}

ResultBatch SpellRecognizer::_close_utterance(const Json& data) {
  const Json hypothesis = normalize_hypothesis(data, true);
  ResultBatch results = _consume(hypothesis, true);
  const auto tokens = hypothesis.find("result");
  std::vector<TimedWord> words =
      timed_words(tokens != hypothesis.end() ? *tokens : Json(), static_cast<double>(decoder_origin_ms_));
  const auto replay_start = static_cast<double>(audio_ms_ - REPLAY_MS);
  std::erase_if(closed_words_, [&](const TimedWord& w) { return w.end_ms <= replay_start; });
  for (TimedWord& w : words) {
    if (w.end_ms > replay_start) closed_words_.push_back(std::move(w));
  }
  return results;
}

ResultBatch SpellRecognizer::_finish_results() {
  if (!active_) return {};
  const Json hypothesis = normalize_hypothesis(_read_hypothesis(full_->final_result()), true);
  const auto cut_ms = static_cast<double>(audio_ms_ - silence_ms_);
  ResultBatch results = _consume(hypothesis, true, std::numeric_limits<double>::infinity(), cut_ms);
  const auto text = hypothesis.find("text");
  if (!segment_had_command_ && text != hypothesis.end() && text->is_string() &&
      !text->get_ref<const std::string&>().empty()) {
    SpellResult rejected;
    rejected.kind = ResultKind::rejected;
    rejected.accepted = false;
    rejected.text = last_code_points(text->get_ref<const std::string&>(), REJECTED_TEXT_CODE_POINTS);
    rejected.confidence = 0.0;
    rejected.reason = SpellResult::REJECTED_REASON;
    results.push_back(std::move(rejected));
  }
  reset();
  return results;
}

ResultBatch SpellRecognizer::_pack(ResultBatch results) {
  for (const SpellResult& result : results) on_result_(result);
  return results;
}

const Json& SpellRecognizer::_read_hypothesis(const std::string& text) const {
  for (std::size_t i = 0; i < parsed_.size(); ++i) {
    if (!parsed_[i].text.empty() && parsed_[i].text == text) {
      parsed_last_ = i;
      return parsed_[i].json;
    }
  }
  // The untimed and the timed answer alternate: replace the one not read last.
  Json json = Json::parse(text);
  std::string copy = text;
  ParsedAnswer& slot = parsed_[1 - parsed_last_];
  slot.json = std::move(json);
  slot.text = std::move(copy);
  parsed_last_ = 1 - parsed_last_;
  return slot.json;
}

}  // namespace voice
