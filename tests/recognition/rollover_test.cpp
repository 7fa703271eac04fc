#include <algorithm>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "recognition/recognizer.h"
#include "recognition/recognizer_probe.h"
#include "recognition/scripted_decoder.h"
#include "recognition/vocabulary.h"
#include "recognition/vosk_decoder.h"

namespace voice {
namespace {

using testing::DecoderScript;
using testing::DecoderStep;
using testing::DetectorScript;
using testing::FakeClock;
using testing::hearing;
using testing::ScriptedModel;
using testing::Token;
using P = RecognizerProbe;

// The first decoder starts at audio time 0 (two voiced frames, no idle before),
// so its token times are audio times, and its 1200th frame (audio_ms 24000)
// brings the rollover: history then covers 21000..24000, boundaries may lie in
// 21020..22000, and tokens ending after 23000 are left to the new decoder.
constexpr int ROLLOVER_FRAME = MAX_DECODER_MS / FRAME_MS - 1;  // 1199, counted from 0

class RolloverTest : public ::testing::Test {
 protected:
  ResultBatch feed(bool voiced = true) {
    detector->voiced = voiced;
    return recognizer.feed(testing::numbered_frame(fed++));
  }
  // Feeds voiced frames up to and including the one that runs the rollover; returns that frame's batch.
  ResultBatch run_to_rollover(DecoderScript first, DecoderScript second = {}) {
    model.scripts.push_back(std::move(first));
    model.scripts.push_back(std::move(second));
    while (fed < ROLLOVER_FRAME) {
      feed();
      if (fed >= 2 && model.decoders.size() != 1) {
        ADD_FAILURE() << "decoder replaced early, at frame " << fed;
        return {};
      }
    }
    ResultBatch batch = feed();
    EXPECT_EQ(recognizer.audio_ms(), MAX_DECODER_MS);
    EXPECT_EQ(model.decoders.size(), 2U);
    return batch;
  }
  std::vector<std::string> accepted_words() const {
    std::vector<std::string> words;
    for (const auto& r : observed) {
      if (r.accepted) words.push_back(r.word);
    }
    return words;
  }

  ScriptedModel model;
  std::shared_ptr<DetectorScript> detector = std::make_shared<DetectorScript>();
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  std::vector<SpellResult> observed;
  SpellRecognizer recognizer{
      model, testing::scripted_options(detector, clock, [this](const SpellResult& r) { observed.push_back(r); })};
  int fed = 0;
};

TEST_F(RolloverTest, NewDecoderStartsAtTheLatestBoundaryAndHearsTheFramesSinceThen) {
  struct Case {
    std::string name;
    std::vector<double> starts;  // token starts, seconds (= audio seconds)
    int replayed;
  };
  const std::vector<Case> cases = {
      {"no tokens", {}, 150},
      {"2.5 s, 2.01 s and 1.99 s before the end", {21.5, 21.99, 22.01}, 101},
      {"exactly 2 s before the end", {22.0}, 100},
      {"less than 20 ms after the oldest kept frame", {21.01}, 150},
      {"20 ms or more after the oldest kept frame", {21.03}, 149},
      {"only inside the last 2 s", {22.5, 23.9}, 150},
      {"before the kept audio", {3.0, 20.9}, 150},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    recognizer.reset();
    model.decoders.clear();
    fed = 0;
    std::vector<Token> tokens;
    for (double start : c.starts) tokens.push_back({"слово", start, start + 0.2, 1.0});
    EXPECT_TRUE(run_to_rollover({.steps = {}, .final_result = testing::final_hypothesis(tokens)}).empty());

    EXPECT_EQ(model.decoders[0]->final_reads, 1);
    EXPECT_FALSE(model.decoders[0]->alive);
    const auto& replay = model.decoders[1]->frames;
    ASSERT_EQ(static_cast<int>(replay.size()), c.replayed);
    for (int i = 0; i < c.replayed; ++i) EXPECT_EQ(testing::frame_number(replay[i]), fed - c.replayed + i);
    EXPECT_EQ(model.decoders[1]->untimed_reads + model.decoders[1]->timed_reads, 0);

    EXPECT_EQ(recognizer.decoder_origin_ms(), MAX_DECODER_MS - FRAME_MS * c.replayed);
    EXPECT_EQ(recognizer.decoder_ms(), FRAME_MS * c.replayed);
    EXPECT_EQ(recognizer.audio_ms(), MAX_DECODER_MS);
    EXPECT_TRUE(recognizer.active());
    EXPECT_EQ(P::history(recognizer).size(), 150U);
    EXPECT_EQ(P::speech_ms(recognizer), MAX_DECODER_MS);
    EXPECT_EQ(P::raw_committed(recognizer), 0);
    EXPECT_TRUE(P::raw_committed_words(recognizer).empty());
  }
}

TEST_F(RolloverTest, WordAcceptedBeforeIsSeededAndNotAcceptedAgain) {
  // "огонь" at 22.3..22.6 s is heard from audio time 22820 and accepted by the timed path.
  const Token fire{"огонь", 22.3, 22.6, 0.95};
  DecoderScript first;
  first.steps.resize(ROLLOVER_FRAME + 1);
  for (int i = 1140; i <= ROLLOVER_FRAME; ++i) first.steps[i] = hearing({fire});
  first.final_result = testing::final_hypothesis({{"слово", 21.5, 21.8, 1.0}, fire});
  // The new decoder (origin 21500) hears the same word again, a little later, for good.
  DecoderScript second;
  const Token again{"огонь", 0.83, 1.16, 0.97};
  second.steps.assign(400, hearing({again}));

  ResultBatch batch = run_to_rollover(first, second);
  EXPECT_TRUE(batch.empty());
  EXPECT_EQ(accepted_words(), std::vector<std::string>{"огонь"});
  EXPECT_EQ(recognizer.decoder_origin_ms(), 21500);
  EXPECT_EQ(P::raw_committed(recognizer), 1);
  EXPECT_EQ(P::raw_committed_words(recognizer), std::vector<std::string>{"огонь"});

  for (int i = 0; i < 60; ++i) feed();
  EXPECT_EQ(accepted_words(), std::vector<std::string>{"огонь"});
}

TEST_F(RolloverTest, UnacceptedWordOfTheLastSecondIsLeftToTheNewDecoder) {
  // "вода" ends at 23500, after the cutoff (23000), and was never in a partial.
  DecoderScript first{.steps = {},
                      .final_result = testing::final_hypothesis({{"слово", 21.6, 21.9, 1.0}, {"вода", 23.2, 23.5, 0.95}})};
  DecoderScript second;
  second.steps.resize(140);  // 120 replayed frames (origin 21600), then 20 live ones hearing it
  for (int i = 120; i < 140; ++i) second.steps[i] = hearing({{"вода", 1.6, 1.9, 0.95}});

  EXPECT_TRUE(run_to_rollover(first, second).empty());
  EXPECT_TRUE(observed.empty());
  EXPECT_TRUE(P::raw_committed_words(recognizer).empty());
  EXPECT_LT(P::committed_ms(recognizer), 23350.0);

  for (int i = 0; i < 20; ++i) feed();
  ASSERT_EQ(accepted_words(), std::vector<std::string>{"вода"});
  EXPECT_EQ(observed[0].word_start_ms, 23200.0);
  EXPECT_EQ(observed[0].word_end_ms, 23500.0);
}

TEST_F(RolloverTest, UnacceptedWordOfTheLastSecondIsLostWhenTheNewDecoderDoesNotHearIt) {
  DecoderScript first{.steps = {}, .final_result = testing::final_hypothesis({{"вода", 23.2, 23.5, 0.95}})};
  EXPECT_TRUE(run_to_rollover(first).empty());
  for (int i = 0; i < 60; ++i) feed();
  EXPECT_TRUE(observed.empty());
}

TEST_F(RolloverTest, LowConfidenceWordCommittedByTheRolloverIsNotTriedAgain) {
  // Final confidence 0.5 for "огонь" heard as itself: too low, yet it moves the cursor.
  DecoderScript first{.steps = {},
                      .final_result = testing::final_hypothesis({{"огонь", 22.0, 22.3, 0.5}})};
  DecoderScript second;
  second.steps.assign(400, hearing({{"огонь", 0.0, 0.3, 0.99}}));  // origin 22000: same audio, now confident

  EXPECT_TRUE(run_to_rollover(first, second).empty());
  EXPECT_EQ(recognizer.decoder_origin_ms(), 22000);
  EXPECT_EQ(P::committed_ms(recognizer), 22300.0);
  EXPECT_EQ(P::raw_committed_words(recognizer), std::vector<std::string>{"огонь"});
  for (int i = 0; i < 60; ++i) feed();
  EXPECT_TRUE(observed.empty());
}

TEST_F(RolloverTest, OldDecoderResultsComeFirstThenReplayEndpointsWithoutLimit) {
  // "молния" ends before the cutoff and was never accepted; the old decoder's final gives it.
  // The replay closes an utterance holding the seeded "огонь" and "молния" and a new "вода" in the
  // last second.
  const Token fire{"огонь", 22.3, 22.6, 0.95};
  DecoderScript first;
  first.steps.resize(ROLLOVER_FRAME + 1);
  for (int i = 1140; i <= ROLLOVER_FRAME; ++i) first.steps[i] = hearing({fire});
  first.final_result = testing::final_hypothesis({{"слово", 21.5, 21.8, 1.0}, fire, {"молния", 22.65, 22.9, 0.9}});
  DecoderScript second;
  second.steps.resize(125);
  second.steps[110] = {.endpoint = true,
                       .result = testing::final_hypothesis(
                           {{"огонь", 0.8, 1.1, 0.95}, {"молния", 1.15, 1.4, 0.9}, {"вода", 1.7, 2.0, 0.9}})};

  ResultBatch batch = run_to_rollover(first, second);
  ASSERT_EQ(batch.size(), 2U);
  EXPECT_EQ(batch[0].word, "молния");
  EXPECT_EQ(batch[1].word, "вода");
  EXPECT_EQ(batch[1].word_end_ms, 23500.0);
  for (const auto& r : batch) {
    EXPECT_EQ(r.source, "final");
    EXPECT_EQ(r.emitted_audio_ms, MAX_DECODER_MS);
  }
  EXPECT_EQ(accepted_words(), (std::vector<std::string>{"огонь", "молния", "вода"}));
  // The endpoint closed all three: the decoder's next utterance starts with nothing committed.
  EXPECT_EQ(P::raw_committed(recognizer), 0);
  EXPECT_TRUE(P::raw_committed_words(recognizer).empty());
  EXPECT_EQ(recognizer.decoder_origin_ms() + recognizer.decoder_ms(), recognizer.audio_ms());
}

TEST_F(RolloverTest, SegmentEndWinsOverRolloverOnTheSameFrame) {
  struct Case {
    int unvoiced_at_end;
    std::size_t decoders;
  };
  // The decoder's 1200th frame is the 19th unvoiced one: the segment ends; the 18th: a rollover.
  for (const Case c : {Case{19, 1}, Case{18, 2}}) {
    SCOPED_TRACE(c.unvoiced_at_end);
    recognizer.reset();
    model.decoders.clear();
    fed = 0;
    while (fed <= ROLLOVER_FRAME) feed(fed <= ROLLOVER_FRAME - c.unvoiced_at_end);
    EXPECT_EQ(model.decoders.size(), c.decoders);
    EXPECT_EQ(recognizer.active(), c.decoders == 2);
    EXPECT_EQ(model.decoders[0]->final_reads, 1);
  }
}

// End to end with the real libvosk, the real detector and the synthetic model
// and speech that the synthetic-speech tool writes.
class RolloverWithLibvosk : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = std::filesystem::temp_directory_path() / ("rollover-e2e-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
  }
  static void TearDownTestSuite() { std::filesystem::remove_all(dir_); }

  static void run_tool(const std::vector<std::string>& args) {
    std::string command = std::string(VOICE_WORKER_BUILD_DIR) + "/synthetic-speech";
    ASSERT_TRUE(std::filesystem::exists(command)) << "build the synthetic-speech tool first";
    for (const auto& arg : args) command += " '" + arg + "'";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
  }

  // The samples of a 16-bit mono WAV file.
  static std::vector<std::uint8_t> wav_data(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto u32 = [&](std::size_t at) {
      return static_cast<std::uint32_t>(bytes[at] | bytes[at + 1] << 8 | bytes[at + 2] << 16 | bytes[at + 3] << 24);
    };
    EXPECT_GE(bytes.size(), 12U);
    EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 4), "RIFF");
    for (std::size_t at = 12; at + 8 <= bytes.size(); at += 8 + u32(at + 4) + (u32(at + 4) & 1)) {
      if (std::string(bytes.begin() + at, bytes.begin() + at + 4) == "data") {
        return {bytes.begin() + at + 8, bytes.begin() + at + 8 + u32(at + 4)};
      }
    }
    ADD_FAILURE() << "no data chunk in " << path;
    return {};
  }

  static inline std::filesystem::path dir_;
};

// libvosk's decoders, counting the endpoints they report.
class EndpointCount final : public SpeechModel {
 public:
  explicit EndpointCount(SpeechModel& model) : model_(model) {}
  int decoders = 0;
  int endpoints = 0;

  std::unique_ptr<SpeechDecoder> make_decoder() override {
    ++decoders;
    return std::make_unique<Counted>(model_.make_decoder(), endpoints);
  }

 private:
  class Counted final : public SpeechDecoder {
   public:
    Counted(std::unique_ptr<SpeechDecoder> inner, int& endpoints) : inner_(std::move(inner)), endpoints_(endpoints) {}
    bool accept_waveform(std::span<const std::uint8_t> pcm) override {
      const bool endpoint = inner_->accept_waveform(pcm);
      endpoints_ += endpoint ? 1 : 0;
      return endpoint;
    }
    std::string result() override { return inner_->result(); }
    std::string partial_result() override { return inner_->partial_result(); }
    std::string final_result() override { return inner_->final_result(); }
    void set_partial_words(bool on) override { inner_->set_partial_words(on); }

   private:
    std::unique_ptr<SpeechDecoder> inner_;
    int& endpoints_;
  };
  SpeechModel& model_;
};

// Partial word times lag as real models' do, so the raw path accepts most words
// and the seeded prefix is what keeps them from a second report.
TEST_F(RolloverWithLibvosk, UnbrokenSpeechYieldsEverySpellWordOnceAndNoDecoderHoldsMoreThan24s) {
  const auto model_dir = dir_ / "model";
  const auto wav = dir_ / "speech.wav";
  run_tool({"model", model_dir.string()});
  // libvosk closes an utterance after 20 s of it even in mid-word (Kaldi's
  // endpoint rule 5), and a word cut in two may be lost or heard as another.
  // That is not the rollover's doing; switched off here so every word must come.
  std::ofstream(model_dir / "conf" / "model.conf", std::ios::app) << "--endpoint.rule5.min-utterance-length=1000\n";
  // About 80 s without a pause long enough to end the segment; a spell word every 1.3 s or so.
  run_tool({"wav", wav.string(), "(огонь вода дом воздух электро кот фаербол волна мама ураган молния стол)*8"});
  const Json truth = Json::parse(std::ifstream(wav.string() + ".truth.json"));
  const std::vector<std::uint8_t> audio = wav_data(wav);
  ASSERT_GE(audio.size(), 75U * 32000U);

  silence_decoder_log();
  auto vosk = VoskModel::load(model_dir.string());
  EndpointCount model(*vosk);
  std::vector<SpellResult> results;
  SpellRecognizer recognizer(model, [&](const SpellResult& r) { results.push_back(r); });

  // Audio time is file time: no segment ends before the last word.
  const auto last_word_end_ms = truth.back()["end_ms"].get<std::int64_t>();
  std::vector<std::int64_t> rollovers;  // audio times at which a rollover ran
  for (std::size_t at = 0; at + FRAME_BYTES <= audio.size(); at += FRAME_BYTES) {
    const bool was_active = recognizer.active();
    const int decoders = model.decoders;
    const auto file_ms = static_cast<std::int64_t>(at / 32 + FRAME_MS);
    recognizer.feed(std::span(audio).subspan(at, FRAME_BYTES));
    ASSERT_LT(recognizer.decoder_ms(), MAX_DECODER_MS) << "at " << file_ms;
    if (was_active && file_ms < last_word_end_ms) {
      ASSERT_TRUE(recognizer.active()) << "the segment ended at " << file_ms;
    }
    if (was_active && model.decoders > decoders) rollovers.push_back(file_ms);
  }
  recognizer.finish();
  EXPECT_EQ(model.endpoints, 0);

  std::string spoken;
  std::vector<std::pair<std::int64_t, std::int64_t>> spoken_times;
  for (const Json& w : truth) {
    const auto word = w["word"].get<std::string>();
    if (!is_spell_word(word)) continue;
    spoken += (spoken.empty() ? "" : " ") + word;
    spoken_times.emplace_back(w["start_ms"].get<std::int64_t>(), w["end_ms"].get<std::int64_t>());
  }
  std::string accepted;
  std::string report;  // every result with its times, to read a failure by
  for (const auto& r : results) {
    EXPECT_TRUE(r.accepted) << r.text;
    if (r.accepted) accepted += (accepted.empty() ? "" : " ") + r.word;
    report += write_json(to_json(r)) + "\n";
  }
  for (auto t : rollovers) report += "rollover at " + std::to_string(t) + "\n";
  EXPECT_EQ(accepted, spoken) << report;

  // The premise: several rollovers, each with spell words that end in its last
  // second or later and so are left to the new decoder.
  ASSERT_GE(rollovers.size(), 3U) << report;
  for (auto t : rollovers) {
    EXPECT_TRUE(std::any_of(spoken_times.begin(), spoken_times.end(),
                            [&](auto span) { return span.first < t && span.second > t - 1000; }))
        << "no spell word straddles the rollover at " << t;
  }
}

}  // namespace
}  // namespace voice
