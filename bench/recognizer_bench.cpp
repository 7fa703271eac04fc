// The recognizer's own cost per 20 ms frame: level, the real WebRTC detector,
// JSON parsing and normalisation of two partial hypotheses per frame, and both
// paths consuming them. The decoder is a replay of libvosk-style answers, so its
// own cost is left out. Then, with the real libvosk, an ordinary speech frame
// against the frame that runs a rollover.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "recognition/recognizer.h"
#include "recognition/speech_decoder.h"
#include "recognition/voice_activity.h"
#include "recognition/vosk_decoder.h"

namespace {

using voice::FRAME_MS;
using voice::FRAME_SAMPLES;
using voice::PcmFrame;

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

// One utterance of this many frames; the decoder's endpoint closes it.
constexpr int UTTERANCE_FRAMES = 150;
constexpr int FRAMES_PER_WORD = 9;

const std::vector<std::string> SPOKEN = {
    "ну",     "давай",  "огня",  "сюда", "и",      "потом", "вода",   "быстро",
    "фаер",   "бол",    "сейчас", "ещё",  "молния", "налево", "ураган", "стоп",
};

std::string fixed(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.6f", value);
  return text;
}

std::string token_list(const std::vector<std::string>& words, double origin_s) {
  std::string out = "[";
  for (std::size_t i = 0; i < words.size(); ++i) {
    double start = origin_s + 0.1 + i * FRAMES_PER_WORD * FRAME_MS / 1000.0;
    out += i == 0 ? "{\n" : ", {\n";
    out += "      \"conf\" : " + fixed(0.9 + 0.005 * static_cast<double>(i % 10)) + ",\n";
    out += "      \"end\" : " + fixed(start + 0.15) + ",\n";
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
    std::size_t heard = std::min(SPOKEN.size(), static_cast<std::size_t>(frame / FRAMES_PER_WORD));
    std::vector<std::string> words(SPOKEN.begin(), SPOKEN.begin() + static_cast<std::ptrdiff_t>(heard));
    u.untimed.push_back("{\n  \"partial\" : \"" + joined(words) + "\"\n}");
    if (words.empty()) {
      u.timed.push_back(u.untimed.back());
    } else {
      u.timed.push_back("{\n  \"partial\" : \"" + joined(words) + "\",\n  \"partial_result\" : " +
                        token_list(words, origin_s) + "\n}");
    }
  }
  u.result = "{\n  \"result\" : " + token_list(SPOKEN, origin_s) + ",\n  \"text\" : \"" + joined(SPOKEN) + "\"\n}";
  return u;
}

// Replays utterances back to back; token times go on counting across endpoints, as libvosk's do.
class ReplayDecoder final : public voice::SpeechDecoder {
 public:
  explicit ReplayDecoder(const std::vector<Utterance>& utterances) : utterances_(utterances) {}
  bool accept_waveform(std::span<const std::uint8_t>) override {
    ++frame_;
    if (frame_ < UTTERANCE_FRAMES) return false;
    frame_ = 0;
    closed_ = utterance_;
    utterance_ = (utterance_ + 1) % utterances_.size();
    return true;
  }
  std::string result() override { return utterances_[closed_].result; }
  std::string partial_result() override {
    const Utterance& u = utterances_[utterance_];
    return partial_words_ ? u.timed[frame_] : u.untimed[frame_];
  }
  std::string final_result() override { return utterances_[utterance_].result; }
  void set_partial_words(bool on) override { partial_words_ = on; }

 private:
  const std::vector<Utterance>& utterances_;
  std::size_t utterance_ = 0;
  std::size_t closed_ = 0;
  std::size_t frame_ = 0;
  bool partial_words_ = true;
};

class ReplayModel final : public voice::SpeechModel {
 public:
  ReplayModel() {
    for (int i = 0; i < 8; ++i) utterances_.push_back(make_utterance(i * UTTERANCE_FRAMES * FRAME_MS / 1000.0));
  }
  std::unique_ptr<voice::SpeechDecoder> make_decoder() override {
    return std::make_unique<ReplayDecoder>(utterances_);
  }

 private:
  std::vector<Utterance> utterances_;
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

// A segment of unbroken speech, ended every 20 s (before any rollover) and begun
// again; most frames are ordinary active frames reading two partial hypotheses.
void BM_FeedSpeechFrame(benchmark::State& state) {
  ReplayModel model;
  voice::RecognizerOptions options;
  options.make_detector = [] { return std::make_unique<AlwaysSpeech>(); };
  voice::SpellRecognizer recognizer(model, std::move(options));
  std::vector<PcmFrame> frames;
  for (int n = 0; n < 50; ++n) frames.push_back(tone_frame(n));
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

// Idle listening: quiet frames below the level gate, no decoder.
void BM_FeedQuietFrame(benchmark::State& state) {
  ReplayModel model;
  voice::SpellRecognizer recognizer(model);
  PcmFrame quiet{};
  for (auto _ : state) benchmark::DoNotOptimize(recognizer.feed(quiet));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FeedQuietFrame);

// With the real libvosk on the synthetic model and speech of the synthetic-speech
// tool: an ordinary speech frame, decoder included, against the frame that runs a
// rollover (the old decoder's final result plus 100 to 150 frames decoded again).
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
    const std::string make_wav = "'" + tool + "' wav '" + wav + "' '(огонь вода дом воздух электро кот фаербол волна мама ураган молния стол)*3'";
    if (std::system(make_model.c_str()) == 0 && std::system(make_wav.c_str()) == 0) {
      std::ifstream in(wav, std::ios::binary);
      std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      if (bytes.size() > 44) audio_.assign(bytes.begin() + 44, bytes.end());  // the tool writes a plain 44-byte header
      voice::silence_decoder_log();
      model_ = voice::VoskModel::load((dir / "model").string());
    }
    std::filesystem::remove_all(dir);
  }
  std::unique_ptr<voice::VoskModel> model_;
  std::vector<std::uint8_t> audio_;
};

void BM_LibvoskSpeechFrame(benchmark::State& state) {
  auto& speech = SyntheticSpeech::get();
  if (!speech.ready()) {
    state.SkipWithError("synthetic-speech tool or libvosk unavailable");
    return;
  }
  voice::SpellRecognizer recognizer(speech.model());
  // Frames of the first 19 s: speech from 0.5 s on, before any endpoint of libvosk or rollover.
  const std::size_t last = 19000 / FRAME_MS;
  std::size_t n = 0;
  for (auto _ : state) {
    recognizer.feed(speech.frame(n));
    if (++n == last) {
      state.PauseTiming();
      recognizer.reset();
      n = 0;
      state.ResumeTiming();
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LibvoskSpeechFrame)->Unit(benchmark::kMicrosecond);

void BM_LibvoskRolloverFrame(benchmark::State& state) {
  auto& speech = SyntheticSpeech::get();
  if (!speech.ready()) {
    state.SkipWithError("synthetic-speech tool or libvosk unavailable");
    return;
  }
  std::int64_t replayed_ms = 0;
  for (auto _ : state) {
    state.PauseTiming();
    voice::SpellRecognizer recognizer(speech.model());
    std::size_t n = 0;
    while (!recognizer.active() || recognizer.decoder_ms() < voice::MAX_DECODER_MS - FRAME_MS) {
      recognizer.feed(speech.frame(n++));
    }
    const auto origin = recognizer.decoder_origin_ms();
    state.ResumeTiming();
    recognizer.feed(speech.frame(n));
    state.PauseTiming();
    if (recognizer.decoder_origin_ms() == origin) state.SkipWithError("no rollover ran");
    replayed_ms += recognizer.decoder_ms();
    state.ResumeTiming();
  }
  state.counters["replayed_ms"] =
      benchmark::Counter(static_cast<double>(replayed_ms) / static_cast<double>(state.iterations()));
}
BENCHMARK(BM_LibvoskRolloverFrame)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
