// The recognizer's cost per 20 ms frame.
//
// First with a decoder that replays libvosk-style answers, so that only the
// recognizer's own work is timed: level, the real WebRTC detector, parsing and
// normalising two hypotheses per frame, both paths and the reconciliation of
// the committed prefix; then each of those steps alone over the same answers.
// Then with the real libvosk on the synthetic model and speech: a speech frame
// with the decoder, the decoder's own calls for the same frames, each of the
// two partial-hypothesis reads alone, the frame that runs a rollover and the
// worst feed while its replay is caught up (--model=DIR puts another model,
// such as the real one, in the synthetic one's place). The summary after the
// table states the shares, and the rollover's stall against the age at which
// the worker drops a queued frame.
#include <benchmark/benchmark.h>

#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "model_option.h"
#include "recognition/recognizer.h"
#include "recognition/recognizer_probe.h"
#include "recognition/speech_decoder.h"
#include "recognition/vocabulary.h"
#include "recognition/voice_activity.h"
#include "recognition/vosk_decoder.h"
#include "worker/frame_queue.h"

namespace {

using voice::FRAME_MS;
using voice::FRAME_SAMPLES;
using voice::Json;
using voice::PcmFrame;
using voice::RecognizerProbe;

// Runs the real WebRTC detector for its cost but reports every frame as speech:
// a steady tone does not stay "speech" to it, and the segment must stay open.
class AlwaysSpeech final : public voice::VoiceDetector {
 public:
  bool is_speech(std::span<const std::int16_t> frame) override {
    benchmark::DoNotOptimize(real_->is_speech(frame));
    return true;
  }

 private:
  std::unique_ptr<voice::VoiceDetector> real_ = voice::make_webrtc_detector();
};

// One utterance of this many frames; the decoder's endpoint closes it. Its
// hypotheses grow from 10 to 20 words, one new word every 15 frames, and each
// new word is first heard as "вот" for three frames before the decoder settles.
constexpr int UTTERANCE_FRAMES = 150;
constexpr int FIRST_WORDS = 10;
constexpr int FRAMES_PER_WORD = 15;
constexpr int UNSETTLED_FRAMES = 3;
constexpr double WORD_SPACING_S = 0.15;

const std::vector<std::string> SPOKEN = {
    "ну",   "давай", "огня",   "сюда",   "и",      "потом", "вода",  "быстро", "фаер",    "бол",
    "сейчас", "ещё", "молния", "налево", "ураган", "стоп",  "волны", "туда",   "воздух", "электро",
};

std::string fixed(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.6f", value);
  return text;
}

// Tokens as libvosk prints them: pretty-printed, keys in alphabetical order, six decimals.
std::string token_list(const std::vector<std::string>& words, double origin_s) {
  std::string out = "[";
  for (std::size_t i = 0; i < words.size(); ++i) {
    const double start = origin_s + 0.1 + static_cast<double>(i) * WORD_SPACING_S;
    // The fireball halves touch, as when they are spoken as one word.
    const double end = start + (words[i] == "фаер" ? WORD_SPACING_S : 0.12);
    out += i == 0 ? "{\n" : ", {\n";
    out += "      \"conf\" : " + fixed(0.9 + 0.005 * static_cast<double>(i % 10)) + ",\n";
    out += "      \"end\" : " + fixed(end) + ",\n";
    out += "      \"start\" : " + fixed(start) + ",\n";
    out += "      \"word\" : \"" + words[i] + "\"\n    }";
  }
  return out + "]";
}

std::string joined(const std::vector<std::string>& words) {
  std::string out;
  for (const auto& w : words) out += (out.empty() ? "" : " ") + w;
  return out;
}

// The answers of one utterance, frame by frame, as libvosk prints them.
struct Utterance {
  std::vector<std::string> untimed;
  std::vector<std::string> timed;
  std::string result;
};

Utterance make_utterance(double origin_s) {
  Utterance u;
  for (int frame = 0; frame < UTTERANCE_FRAMES; ++frame) {
    const auto heard = static_cast<std::size_t>(FIRST_WORDS + frame / FRAMES_PER_WORD);
    std::vector<std::string> words(SPOKEN.begin(), SPOKEN.begin() + static_cast<std::ptrdiff_t>(heard));
    if (frame % FRAMES_PER_WORD < UNSETTLED_FRAMES) words.back() = "вот";
    u.untimed.push_back("{\n  \"partial\" : \"" + joined(words) + "\"\n}");
    u.timed.push_back("{\n  \"partial\" : \"" + joined(words) + "\",\n  \"partial_result\" : " +
                      token_list(words, origin_s) + "\n}");
  }
  u.result = "{\n  \"result\" : " + token_list(SPOKEN, origin_s) + ",\n  \"text\" : \"" + joined(SPOKEN) + "\"\n}";
  return u;
}

const std::vector<Utterance>& utterances() {
  static const std::vector<Utterance> all = [] {
    std::vector<Utterance> out;
    for (int i = 0; i < 8; ++i) out.push_back(make_utterance(i * UTTERANCE_FRAMES * FRAME_MS / 1000.0));
    return out;
  }();
  return all;
}

// Replays utterances back to back; token times go on counting across endpoints, as libvosk's do.
class ReplayDecoder final : public voice::SpeechDecoder {
 public:
  bool accept_waveform(std::span<const std::uint8_t>) override {
    ++frame_;
    if (frame_ < UTTERANCE_FRAMES) return false;
    frame_ = 0;
    closed_ = utterance_;
    utterance_ = (utterance_ + 1) % utterances().size();
    return true;
  }
  std::string result() override { return utterances()[closed_].result; }
  std::string partial_result() override {
    const Utterance& u = utterances()[utterance_];
    return partial_words_ ? u.timed[frame_] : u.untimed[frame_];
  }
  std::string final_result() override { return utterances()[utterance_].result; }
  void set_partial_words(bool on) override { partial_words_ = on; }

 private:
  std::size_t utterance_ = 0;
  std::size_t closed_ = 0;
  std::size_t frame_ = 0;
  bool partial_words_ = true;
};

class ReplayModel final : public voice::SpeechModel {
 public:
  std::unique_ptr<voice::SpeechDecoder> make_decoder() override { return std::make_unique<ReplayDecoder>(); }
};

PcmFrame tone_frame(int n) {
  PcmFrame frame{};
  for (int i = 0; i < FRAME_SAMPLES; ++i) {
    double t = static_cast<double>(n * FRAME_SAMPLES + i) / voice::SAMPLE_RATE;
    auto sample = static_cast<std::int16_t>(6000 * std::sin(2 * M_PI * 863.0 * t));
    auto bits = static_cast<std::uint16_t>(sample);
    frame[2 * i] = static_cast<std::uint8_t>(bits & 0xFF);
    frame[2 * i + 1] = static_cast<std::uint8_t>(bits >> 8);
  }
  return frame;
}

const std::vector<PcmFrame>& tone_frames() {
  static const std::vector<PcmFrame> frames = [] {
    std::vector<PcmFrame> out;
    for (int n = 0; n < 50; ++n) out.push_back(tone_frame(n));
    return out;
  }();
  return frames;
}

// A segment of unbroken speech, ended every 20 s (before any rollover) and begun
// again; most frames are ordinary active frames reading two partial hypotheses.
void BM_FeedSpeechFrame(benchmark::State& state) {
  ReplayModel model;
  voice::RecognizerOptions options;
  options.make_detector = [] { return std::make_unique<AlwaysSpeech>(); };
  voice::SpellRecognizer recognizer(model, std::move(options));
  const auto& frames = tone_frames();
  std::size_t n = 0;
  std::int64_t results = 0;
  for (auto _ : state) {
    results += static_cast<std::int64_t>(recognizer.feed(frames[n % frames.size()]).size());
    if (++n % 1000 == 0) results += static_cast<std::int64_t>(recognizer.finish().size());
  }
  state.counters["results_per_1000_frames"] =
      benchmark::Counter(static_cast<double>(results) * 1000.0 / static_cast<double>(n));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FeedSpeechFrame);

// Idle listening: quiet frames below the level gate, no detector, no decoder.
void BM_FeedQuietFrame(benchmark::State& state) {
  ReplayModel model;
  voice::SpellRecognizer recognizer(model);
  PcmFrame quiet{};
  for (auto _ : state) benchmark::DoNotOptimize(recognizer.feed(quiet));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FeedQuietFrame);

// ---- The steps of a speech frame, each alone over the same answers. ----

// The replayed answers of every frame, parsed once.
struct ParsedAnswers {
  std::vector<Json> untimed;
  std::vector<Json> timed;
};

const ParsedAnswers& parsed_answers() {
  static const ParsedAnswers parsed = [] {
    ParsedAnswers out;
    for (const Utterance& u : utterances()) {
      for (const auto& text : u.untimed) out.untimed.push_back(Json::parse(text));
      for (const auto& text : u.timed) out.timed.push_back(Json::parse(text));
    }
    return out;
  }();
  return parsed;
}

// A recognizer inside a segment whose audio clock moves one frame per call of
// `step`, with its path state cleared at every utterance's endpoint, as feed does.
template <typename Step>
void replay_step(benchmark::State& state, Step step) {
  ReplayModel model;
  voice::SpellRecognizer recognizer(model);
  const std::size_t frames = parsed_answers().timed.size();
  std::size_t n = 0;
  for (auto _ : state) {
    RecognizerProbe::audio_ms(recognizer) += FRAME_MS;
    RecognizerProbe::speech_ms(recognizer) += FRAME_MS;
    step(recognizer, n);
    if (++n % UTTERANCE_FRAMES == 0) {
      RecognizerProbe::next_utterance(recognizer);
      if (n == frames) {
        n = 0;
        recognizer.reset();
      }
    }
  }
  state.SetItemsProcessed(state.iterations());
}

// Both answers of a frame: the untimed and the timed partial, as text.
void BM_StepParse(benchmark::State& state) {
  std::size_t n = 0;
  const std::size_t frames = UTTERANCE_FRAMES * utterances().size();
  for (auto _ : state) {
    const Utterance& u = utterances()[n / UTTERANCE_FRAMES];
    benchmark::DoNotOptimize(Json::parse(u.untimed[n % UTTERANCE_FRAMES]));
    benchmark::DoNotOptimize(Json::parse(u.timed[n % UTTERANCE_FRAMES]));
    n = (n + 1) % frames;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_StepParse);

// Both parsed answers of a frame, normalised once each.
void BM_StepNormalize(benchmark::State& state) {
  const auto& parsed = parsed_answers();
  std::size_t n = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(voice::normalize_hypothesis(parsed.untimed[n], false));
    benchmark::DoNotOptimize(voice::normalize_hypothesis(parsed.timed[n], false));
    n = (n + 1) % parsed.timed.size();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_StepNormalize);

// The raw fast path on the parsed untimed answer (its normalisation included).
void BM_StepRawPath(benchmark::State& state) {
  const auto& parsed = parsed_answers();
  replay_step(state, [&](voice::SpellRecognizer& r, std::size_t n) {
    benchmark::DoNotOptimize(RecognizerProbe::consume_raw(r, parsed.untimed[n]));
  });
}
BENCHMARK(BM_StepRawPath);

// The timed path on the parsed timed answer (its normalisation and the
// reconciliation with the committed prefix included).
void BM_StepTimedPath(benchmark::State& state) {
  const auto& parsed = parsed_answers();
  replay_step(state, [&](voice::SpellRecognizer& r, std::size_t n) {
    benchmark::DoNotOptimize(RecognizerProbe::consume(r, parsed.timed[n], false));
  });
}
BENCHMARK(BM_StepTimedPath);

// The reconciliation alone, with 10 spell words heard: arg 0 when the committed
// prefix still leads the hypothesis (the usual case), arg 1 when the decoder
// rewrote a committed word and the sequence matcher runs.
void BM_StepReconcile(benchmark::State& state) {
  ReplayModel model;
  voice::SpellRecognizer recognizer(model);
  const std::vector<std::string> words = {"огонь", "вода",    "фаербол", "молния", "ураган",
                                          "волна", "воздух", "электро", "огонь",  "вода"};
  std::vector<voice::TimedWord> heard;
  for (std::size_t i = 0; i < words.size(); ++i) {
    const double start = 500.0 * static_cast<double>(i);
    heard.push_back({.word = words[i], .variant = words[i], .start_ms = start, .end_ms = start + 300.0,
                     .confidence = 0.9, .spell = true});
  }
  std::vector<std::string> committed(words.begin(), words.begin() + 6);
  if (state.range(0) == 1) committed[2] = "волна";
  RecognizerProbe::commit_untimed(recognizer, committed, heard[5].end_ms);
  for (auto _ : state) benchmark::DoNotOptimize(RecognizerProbe::reconcile_committed(recognizer, heard));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_StepReconcile)->Arg(0)->Arg(1);

// Level and the WebRTC detector on a speech frame (the start of every feed).
void BM_StepVoiceActivity(benchmark::State& state) {
  auto detector = voice::make_webrtc_detector();
  const auto& frames = tone_frames();
  std::array<std::int16_t, FRAME_SAMPLES> samples{};
  std::size_t n = 0;
  for (auto _ : state) {
    std::memcpy(samples.data(), frames[n].data(), voice::FRAME_BYTES);
    benchmark::DoNotOptimize(detector->is_speech(samples));
    n = (n + 1) % frames.size();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_StepVoiceActivity);

// ---- The real libvosk on the synthetic model and speech. ----

// --model=DIR: the libvosk benchmarks decode the synthetic speech with this model
// instead of the synthetic one (the real model's cost per frame and per rollover).
std::string model_override;

class SyntheticSpeech {
 public:
  static SyntheticSpeech& get() {
    static SyntheticSpeech speech;
    return speech;
  }
  bool ready() const { return model_ != nullptr; }
  voice::SpeechModel& model() { return *model_; }
  std::span<const std::uint8_t> frame(std::size_t n) const {
    return std::span(audio_).subspan(n * voice::FRAME_BYTES, voice::FRAME_BYTES);
  }
  std::size_t frames() const { return audio_.size() / voice::FRAME_BYTES; }

 private:
  SyntheticSpeech() {
    const auto dir = std::filesystem::temp_directory_path() / ("recognizer-bench-" + std::to_string(::getpid()));
    const std::string tool = std::string(VOICE_WORKER_BUILD_DIR) + "/synthetic-speech";
    const std::string wav = (dir / "speech.wav").string();
    std::filesystem::create_directories(dir);
    const std::string make_model = "'" + tool + "' model '" + (dir / "model").string() + "'";
    // Unbroken speech: a pause would let the decoder be replaced there, with
    // nothing to hear again, and the rollover measured here is the one at the limit.
    std::string script;
    for (int round = 0; round < 3; ++round) {
      for (const char* word : {"огонь", "вода", "дом", "воздух", "электро", "кот", "фаербол", "волна", "мама",
                               "ураган", "молния", "стол"}) {
        script += (script.empty() ? "" : "+") + std::string(word);
      }
    }
    const std::string make_wav = "'" + tool + "' wav '" + wav + "' '" + script + "'";
    if (std::system(make_model.c_str()) == 0 && std::system(make_wav.c_str()) == 0) {
      std::ifstream in(wav, std::ios::binary);
      std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      if (bytes.size() > 44) audio_.assign(bytes.begin() + 44, bytes.end());  // the tool writes a plain 44-byte header
      voice::silence_decoder_log();
      model_ = voice::VoskModel::load(model_override.empty() ? (dir / "model").string() : model_override);
    }
    std::filesystem::remove_all(dir);
  }
  std::unique_ptr<voice::VoskModel> model_;
  std::vector<std::uint8_t> audio_;
};

// Speech starts after the 0.5 s lead-in and runs unbroken; until 17.5 s it reaches
// no endpoint of libvosk and no rollover (18 s of decoder audio with libvosk's
// default cut at 20 s).
constexpr std::size_t SPEECH_FROM = 500 / FRAME_MS;
constexpr std::size_t SPEECH_UNTIL = 17500 / FRAME_MS;
constexpr std::size_t PRE_ROLL = 8;

// feed() of a frame inside the segment, libvosk's decoding included.
void BM_LibvoskSpeechFrame(benchmark::State& state) {
  auto& speech = SyntheticSpeech::get();
  if (!speech.ready()) {
    state.SkipWithError("synthetic-speech tool or libvosk unavailable");
    return;
  }
  voice::SpellRecognizer recognizer(speech.model());
  auto lead_in = [&] {
    recognizer.reset();
    for (std::size_t i = 0; i < SPEECH_FROM; ++i) recognizer.feed(speech.frame(i));
  };
  lead_in();
  std::size_t n = SPEECH_FROM;
  std::optional<std::int64_t> origin;  // of the stretch's one decoder
  for (auto _ : state) {
    recognizer.feed(speech.frame(n));
    if (!origin && recognizer.active()) origin = recognizer.decoder_origin_ms();
    if (++n == SPEECH_UNTIL) {
      state.PauseTiming();
      if (!origin || recognizer.decoder_origin_ms() != *origin || !recognizer.active()) {
        state.SkipWithError("the stretch ran into a rollover or an end of segment");
        break;
      }
      origin.reset();
      lead_in();
      n = SPEECH_FROM;
      state.ResumeTiming();
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LibvoskSpeechFrame)->Unit(benchmark::kMicrosecond);

// A fresh libvosk decoder that has heard the pre-roll before the speech stretch.
std::unique_ptr<voice::SpeechDecoder> decoder_at_speech_start(SyntheticSpeech& speech) {
  auto decoder = speech.model().make_decoder();
  for (std::size_t i = SPEECH_FROM - PRE_ROLL; i < SPEECH_FROM; ++i) decoder->accept_waveform(speech.frame(i));
  return decoder;
}

// The decoder's calls that feed() makes for the frames of the stretch: the frame,
// then, with `reads`, the untimed and the timed partial hypothesis.
void run_decoder_calls(benchmark::State& state, bool reads) {
  auto& speech = SyntheticSpeech::get();
  if (!speech.ready()) {
    state.SkipWithError("synthetic-speech tool or libvosk unavailable");
    return;
  }
  std::unique_ptr<voice::SpeechDecoder> decoder = decoder_at_speech_start(speech);
  std::size_t n = SPEECH_FROM;
  // How often an answer repeats the previous frame's answer word for word.
  std::string untimed, timed;
  double untimed_repeats = 0, timed_repeats = 0, frames_read = 0;
  for (auto _ : state) {
    if (decoder->accept_waveform(speech.frame(n))) {
      benchmark::DoNotOptimize(decoder->result());
    } else if (reads) {
      decoder->set_partial_words(false);
      std::string text = decoder->partial_result();
      untimed_repeats += text == untimed ? 1 : 0;
      untimed = std::move(text);
      decoder->set_partial_words(true);
      text = decoder->partial_result();
      timed_repeats += text == timed ? 1 : 0;
      timed = std::move(text);
      frames_read += 1;
    }
    if (++n == SPEECH_UNTIL) {
      state.PauseTiming();
      decoder = decoder_at_speech_start(speech);
      n = SPEECH_FROM;
      state.ResumeTiming();
    }
  }
  if (reads) {
    state.counters["untimed_repeats"] = untimed_repeats / std::max(1.0, frames_read);
    state.counters["timed_repeats"] = timed_repeats / std::max(1.0, frames_read);
  }
  state.SetItemsProcessed(state.iterations());
}

// Only the decoder's calls that feed() makes for the same frames.
void BM_LibvoskDecoderCalls(benchmark::State& state) { run_decoder_calls(state, true); }
BENCHMARK(BM_LibvoskDecoderCalls)->Unit(benchmark::kMicrosecond);

// The same frames without the two reads: libvosk's decoding alone.
void BM_LibvoskDecodeOnly(benchmark::State& state) { run_decoder_calls(state, false); }
BENCHMARK(BM_LibvoskDecodeOnly)->Unit(benchmark::kMicrosecond);

// One read of the partial hypothesis after a speech frame, of the two that
// feed() makes: arg 0 the untimed read (partial words off), arg 1 the timed one
// (partial words on: word times and confidences). The frame and the other read
// are made as feed() makes them, in its order, but not timed.
void BM_LibvoskPartialRead(benchmark::State& state) {
  auto& speech = SyntheticSpeech::get();
  if (!speech.ready()) {
    state.SkipWithError("synthetic-speech tool or libvosk unavailable");
    return;
  }
  const bool timed = state.range(0) == 1;
  std::unique_ptr<voice::SpeechDecoder> decoder = decoder_at_speech_start(speech);
  std::size_t n = SPEECH_FROM;
  double bytes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    if (decoder->accept_waveform(speech.frame(n))) decoder->result();
    decoder->set_partial_words(false);
    if (timed) {
      benchmark::DoNotOptimize(decoder->partial_result());
      decoder->set_partial_words(true);
    }
    state.ResumeTiming();
    const std::string text = decoder->partial_result();
    state.PauseTiming();
    bytes += static_cast<double>(text.size());
    if (!timed) {
      decoder->set_partial_words(true);
      benchmark::DoNotOptimize(decoder->partial_result());
    }
    if (++n == SPEECH_UNTIL) {
      decoder = decoder_at_speech_start(speech);
      n = SPEECH_FROM;
    }
    state.ResumeTiming();
  }
  state.counters["answer_bytes"] = bytes / static_cast<double>(state.iterations());
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LibvoskPartialRead)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// One partial-result read, untimed (timed:0) or timed (timed:1), again and again,
// of a decoder that has heard `s` seconds of the stretch. libvosk computes its
// answer anew on every read, also when it has decoded nothing since the last one,
// which is what this repeats: the timed read word-aligns the lattice of the whole
// utterance so far and runs minimum Bayes risk decoding over it, so its cost
// grows with `s`.
void BM_LibvoskPartialReadAt(benchmark::State& state) {
  auto& speech = SyntheticSpeech::get();
  if (!speech.ready()) {
    state.SkipWithError("synthetic-speech tool or libvosk unavailable");
    return;
  }
  std::unique_ptr<voice::SpeechDecoder> decoder = decoder_at_speech_start(speech);
  const auto until = std::min(SPEECH_UNTIL, SPEECH_FROM + static_cast<std::size_t>(state.range(1)) * 1000 / FRAME_MS);
  for (std::size_t n = SPEECH_FROM; n < until; ++n) {
    if (decoder->accept_waveform(speech.frame(n))) {
      state.SkipWithError("libvosk closed the utterance");
      return;
    }
  }
  decoder->set_partial_words(state.range(0) != 0);
  std::size_t bytes = 0;
  for (auto _ : state) {
    const std::string text = decoder->partial_result();
    bytes = text.size();
    benchmark::DoNotOptimize(text.data());
  }
  state.counters["answer_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_LibvoskPartialReadAt)
    ->ArgsProduct({{0, 1}, {2, 6, 10, 17}})
    ->ArgNames({"timed", "s"})
    ->Unit(benchmark::kMicrosecond);

// The frame on which the decoder reaches its rollover limit: the old decoder's final
// result and the new decoder's set-up; the 100 to 150 frames to decode again
// (replayed_ms) go to the new decoder over the following feeds.
void BM_LibvoskRolloverFrame(benchmark::State& state) {
  auto& speech = SyntheticSpeech::get();
  if (!speech.ready()) {
    state.SkipWithError("synthetic-speech tool or libvosk unavailable");
    return;
  }
  std::int64_t replayed_ms = 0;
  double wall_ms = 0.0, worst_wall_ms = 0.0;
  for (auto _ : state) {
    state.PauseTiming();
    voice::SpellRecognizer recognizer(speech.model());
    std::size_t n = 0;
    while (!recognizer.active() || recognizer.decoder_ms() < recognizer.max_decoder_ms() - FRAME_MS) {
      recognizer.feed(speech.frame(n++));
    }
    const auto origin = recognizer.decoder_origin_ms();
    state.ResumeTiming();
    const double started = voice::steady_seconds();
    recognizer.feed(speech.frame(n));
    const double stall_ms = 1000.0 * (voice::steady_seconds() - started);
    state.PauseTiming();
    wall_ms += stall_ms;
    worst_wall_ms = std::max(worst_wall_ms, stall_ms);
    if (recognizer.decoder_origin_ms() == origin) state.SkipWithError("no rollover ran");
    replayed_ms += recognizer.decoder_lag_ms();
    state.ResumeTiming();
  }
  const auto iterations = static_cast<double>(state.iterations());
  state.counters["replayed_ms"] = benchmark::Counter(static_cast<double>(replayed_ms) / iterations);
  // Wall time of the feed() call: how long the main loop stands still while
  // queued frames age, whatever else the machine does meanwhile.
  state.counters["stall_ms"] = benchmark::Counter(wall_ms / iterations);
  state.counters["stall_max_ms"] = benchmark::Counter(worst_wall_ms);
}
BENCHMARK(BM_LibvoskRolloverFrame)->Unit(benchmark::kMillisecond)->Iterations(5);

double thread_cpu_ms() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

// The longest single feed() from the rollover frame on, over the 2 s after it:
// what the capture queue must hold while a rollover's audio is decoded again.
// Counters give the worst feed's CPU and wall time (ms), and the frames after
// the rollover until the new decoder had heard the present.
void BM_LibvoskWorstFeedAfterRollover(benchmark::State& state) {
  auto& speech = SyntheticSpeech::get();
  if (!speech.ready()) {
    state.SkipWithError("synthetic-speech tool or libvosk unavailable");
    return;
  }
  constexpr std::size_t AFTER = 2000 / FRAME_MS;
  double worst_cpu = 0.0, worst_wall = 0.0, worst_catch_up_cpu = 0.0, caught_up_after = 0.0;
  for (auto _ : state) {
    state.PauseTiming();
    voice::SpellRecognizer recognizer(speech.model());
    std::size_t n = 0;
    while (!recognizer.active() || recognizer.decoder_ms() < recognizer.max_decoder_ms() - FRAME_MS) {
      recognizer.feed(speech.frame(n++));
    }
    if (n + AFTER >= speech.frames()) {
      state.SkipWithError("the speech ends too soon after the rollover");
      break;
    }
    state.ResumeTiming();
    std::size_t behind_until = 0;
    for (std::size_t i = 0; i <= AFTER; ++i) {
      const double cpu = thread_cpu_ms();
      const auto began = std::chrono::steady_clock::now();
      recognizer.feed(speech.frame(n + i));
      worst_wall = std::max(worst_wall, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - began).count());
      worst_cpu = std::max(worst_cpu, thread_cpu_ms() - cpu);
      if (i > 0) worst_catch_up_cpu = std::max(worst_catch_up_cpu, thread_cpu_ms() - cpu);
      if (recognizer.decoder_lag_ms() > 0) behind_until = i + 1;
    }
    caught_up_after += static_cast<double>(behind_until);
  }
  state.counters["worst_feed_cpu_ms"] = worst_cpu;
  state.counters["worst_feed_wall_ms"] = worst_wall;
  state.counters["worst_later_feed_cpu_ms"] = worst_catch_up_cpu;
  state.counters["frames_to_catch_up"] = caught_up_after / static_cast<double>(std::max<benchmark::IterationCount>(1, state.iterations()));
}
BENCHMARK(BM_LibvoskWorstFeedAfterRollover)->Unit(benchmark::kMillisecond)->Iterations(5);

// A segment end right after a rollover at the limit: the speech stops on the
// frame after it, so the segment ends SILENCE_MS later, and the new decoder
// must first hear what is left of the replay for the segment's final result.
void BM_LibvoskSegmentEndRightAfterRollover(benchmark::State& state) {
  auto& speech = SyntheticSpeech::get();
  if (!speech.ready()) {
    state.SkipWithError("synthetic-speech tool or libvosk unavailable");
    return;
  }
  constexpr int SILENT_FRAMES = voice::SILENCE_MS / FRAME_MS - 1;
  const std::array<std::uint8_t, voice::FRAME_BYTES> silence{};
  std::int64_t drained_ms = 0;
  for (auto _ : state) {
    state.PauseTiming();
    voice::SpellRecognizer recognizer(speech.model());
    std::size_t n = 0;
    while (!recognizer.active() || recognizer.decoder_ms() < recognizer.max_decoder_ms() - FRAME_MS) {
      recognizer.feed(speech.frame(n++));
    }
    recognizer.feed(speech.frame(n));
    if (recognizer.decoder_lag_ms() == 0) {
      state.SkipWithError("no rollover ran");
      break;
    }
    for (int i = 0; i < SILENT_FRAMES; ++i) recognizer.feed(silence);
    drained_ms += recognizer.decoder_lag_ms() + FRAME_MS;
    state.ResumeTiming();
    recognizer.feed(silence);
    state.PauseTiming();
    if (recognizer.active()) {
      state.SkipWithError("the segment did not end");
      break;
    }
    state.ResumeTiming();
  }
  state.counters["drained_ms"] =
      benchmark::Counter(static_cast<double>(drained_ms) / static_cast<double>(std::max<benchmark::IterationCount>(1, state.iterations())));
}
BENCHMARK(BM_LibvoskSegmentEndRightAfterRollover)->Unit(benchmark::kMillisecond)->Iterations(5);

// The old decoder's final result alone, at the rollover limit: the part of a
// rollover that no pacing of the replay can spread.
void BM_LibvoskFinalResultAtLimit(benchmark::State& state) {
  auto& speech = SyntheticSpeech::get();
  if (!speech.ready()) {
    state.SkipWithError("synthetic-speech tool or libvosk unavailable");
    return;
  }
  const auto limit = voice::max_decoder_ms_for(speech.model().forced_cut_ms());
  for (auto _ : state) {
    state.PauseTiming();
    auto decoder = speech.model().make_decoder();
    for (std::size_t i = SPEECH_FROM - PRE_ROLL; i < SPEECH_FROM - PRE_ROLL + static_cast<std::size_t>(limit / FRAME_MS); ++i) {
      decoder->accept_waveform(speech.frame(i));
    }
    state.ResumeTiming();
    benchmark::DoNotOptimize(decoder->final_result());
  }
}
BENCHMARK(BM_LibvoskFinalResultAtLimit)->Unit(benchmark::kMillisecond)->Iterations(5);

// A new decoder, the other part of a rollover's own frame.
void BM_LibvoskNewDecoder(benchmark::State& state) {
  auto& speech = SyntheticSpeech::get();
  if (!speech.ready()) {
    state.SkipWithError("synthetic-speech tool or libvosk unavailable");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(speech.model().make_decoder());
}
BENCHMARK(BM_LibvoskNewDecoder)->Unit(benchmark::kMillisecond);

// Prints the table as usual and keeps each benchmark's CPU and wall time per
// iteration (in ns; the median when repeated) for the summary.
class SummaryReporter final : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.error_occurred) continue;
      const std::string name = run.run_name.function_name + (run.run_name.args.empty() ? "" : "/" + run.run_name.args);
      const bool single = run.run_type == Run::RT_Iteration && !cpu_ns_.contains(name + "#median");
      if (single || (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median")) {
        cpu_ns_[name] = run.GetAdjustedCPUTime() * to_ns(run.time_unit);
        for (const auto& [counter, value] : run.counters) counters_[name + "#" + counter] = value.value;
      }
      if (!single && run.run_type == Run::RT_Aggregate) cpu_ns_[name + "#median"] = cpu_ns_[name];
    }
  }
  std::optional<double> cpu_ns(const std::string& name) const { return find(cpu_ns_, name); }
  std::optional<double> counter(const std::string& name, const std::string& counter) const {
    return find(counters_, name + "#" + counter);
  }

 private:
  static double to_ns(benchmark::TimeUnit unit) {
    switch (unit) {
      case benchmark::kSecond: return 1e9;
      case benchmark::kMillisecond: return 1e6;
      case benchmark::kMicrosecond: return 1e3;
      default: return 1.0;
    }
  }
  static std::optional<double> find(const std::map<std::string, double>& times, const std::string& name) {
    auto it = times.find(name);
    return it == times.end() ? std::nullopt : std::optional<double>(it->second);
  }
  std::map<std::string, double> cpu_ns_;
  std::map<std::string, double> counters_;
};

void print_summary(const SummaryReporter& reporter) {
  std::printf("\nSummary (CPU time per frame)\n");
  const auto own = reporter.cpu_ns("BM_FeedSpeechFrame");
  if (own) std::printf("  recognizer's own work, replayed decoder: %.1f us (goal <= 50 us)\n", *own / 1000.0);
  const auto feed = reporter.cpu_ns("BM_LibvoskSpeechFrame");
  const auto decoder = reporter.cpu_ns("BM_LibvoskDecoderCalls");
  if (feed && decoder) {
    std::printf("  libvosk speech frame: %.1f us, of which libvosk's calls %.1f us; recognizer's share %.1f%%\n",
                *feed / 1000.0, *decoder / 1000.0, 100.0 * (*feed - *decoder) / *feed);
  }
  if (own && feed) {
    std::printf("  replayed recognizer work against a libvosk speech frame: %.1f%%\n", 100.0 * *own / *feed);
  }
  const auto untimed = reporter.cpu_ns("BM_LibvoskPartialRead/0");
  const auto timed = reporter.cpu_ns("BM_LibvoskPartialRead/1");
  if (untimed && timed) {
    std::printf("  partial reads: untimed %.1f us, timed %.1f us", *untimed / 1000.0, *timed / 1000.0);
    if (decoder) std::printf(", together %.1f%% of libvosk's calls for a frame", 100.0 * (*untimed + *timed) / *decoder);
    std::printf("\n");
  }
  const auto decode_only = reporter.cpu_ns("BM_LibvoskDecodeOnly");
  if (decoder && decode_only) {
    const double reads = *decoder - *decode_only;
    std::printf("  libvosk's decoding alone: %.1f us (%.3f x real time); the two partial reads: %.1f us (%.2f x the decoding)\n",
                *decode_only / 1000.0, *decode_only / (FRAME_MS * 1e6), reads / 1000.0, reads / *decode_only);
  }
  for (const int seconds : {2, 6, 10, 17}) {
    const auto untimed = reporter.cpu_ns("BM_LibvoskPartialReadAt/timed:0/s:" + std::to_string(seconds));
    const auto timed = reporter.cpu_ns("BM_LibvoskPartialReadAt/timed:1/s:" + std::to_string(seconds));
    if (untimed && timed) {
      std::printf("  reads after %2d s of unbroken speech: untimed %.1f us, timed %.1f us\n", seconds, *untimed / 1000.0,
                  *timed / 1000.0);
    }
  }
  const auto rollover = reporter.cpu_ns("BM_LibvoskRolloverFrame");
  if (rollover && feed) {
    std::printf("  rollover frame: %.2f ms CPU, %.0f ordinary speech frames\n", *rollover / 1e6, *rollover / *feed);
  }
  const auto stall = reporter.counter("BM_LibvoskRolloverFrame", "stall_ms");
  const auto worst = reporter.counter("BM_LibvoskRolloverFrame", "stall_max_ms");
  if (stall && worst) {
    const double stale_ms = 1000.0 * voice::STALE_FRAME_SECONDS;
    std::printf("  rollover stall (wall time inside the feed() that runs it): %.1f ms, worst %.1f ms, against the "
                "%.0f ms after which a queued frame is dropped (%.0f%%)\n",
                *stall, *worst, stale_ms, 100.0 * *worst / stale_ms);
  }
  const auto final_result = reporter.cpu_ns("BM_LibvoskFinalResultAtLimit");
  if (final_result && rollover) {
    std::printf("  old decoder's final result: %.2f ms CPU, %.0f%% of the rollover frame\n", *final_result / 1e6,
                100.0 * *final_result / *rollover);
  }
  const auto later = reporter.counter("BM_LibvoskWorstFeedAfterRollover", "worst_later_feed_cpu_ms");
  const auto drain = reporter.cpu_ns("BM_LibvoskSegmentEndRightAfterRollover");
  if (later && drain) {
    std::printf("  feeds while the replay is caught up: worst %.1f ms CPU; a segment end right after a rollover, "
                "which first hears the whole replay: %.1f ms CPU\n",
                *later, *drain / 1e6);
  }
}

}  // namespace

int main(int argc, char** argv) {
  model_override = take_model_option(argc, argv);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  SummaryReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  print_summary(reporter);
  benchmark::Shutdown();
  return 0;
}
