#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "recognition/recognizer.h"
#include "recognition/recognizer_probe.h"
#include "recognition/scripted_decoder.h"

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
    const int n = fed++;
    return recognizer.feed(lost_frames.contains(n) ? PcmFrame{} : testing::numbered_frame(n));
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
  // Feeds voiced frames until the new decoder has heard the present; returns how many.
  int catch_up() {
    int feeds = 0;
    while (recognizer.decoder_lag_ms() > 0 && feeds < 200) {
      feed();
      ++feeds;
    }
    EXPECT_EQ(recognizer.decoder_lag_ms(), 0);
    return feeds;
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
  std::set<int> lost_frames;  // frames fed as all zeros: a dropout
};

TEST_F(RolloverTest, NewDecoderStartsAtTheLatestBoundaryAndCatchesUpAFewFramesAFeed) {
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
    const auto& heard = model.decoders[1]->frames;
    EXPECT_TRUE(heard.empty()) << "the replay runs over the next feeds";
    EXPECT_EQ(recognizer.decoder_origin_ms(), MAX_DECODER_MS - FRAME_MS * c.replayed);
    EXPECT_EQ(recognizer.decoder_ms(), 0);
    EXPECT_EQ(recognizer.decoder_lag_ms(), FRAME_MS * c.replayed);
    EXPECT_EQ(recognizer.audio_ms(), MAX_DECODER_MS);
    EXPECT_TRUE(recognizer.active());
    EXPECT_EQ(P::history(recognizer).size(), 150U);
    EXPECT_EQ(P::speech_ms(recognizer), MAX_DECODER_MS);
    EXPECT_EQ(P::raw_committed(recognizer), 0);
    EXPECT_TRUE(P::raw_committed_words(recognizer).empty());

    // Each feed gives it at most four frames, its partial hypotheses unread until
    // it has heard the present: 3 s of replay take 50 feeds.
    const int rollover_at = fed;
    int feeds = 0;
    while (recognizer.decoder_lag_ms() > 0 && feeds < 100) {
      const std::size_t before = heard.size();
      EXPECT_EQ(model.decoders[1]->untimed_reads + model.decoders[1]->timed_reads, 0);
      feed();
      ++feeds;
      EXPECT_LE(heard.size() - before, CATCH_UP_FRAMES);
    }
    EXPECT_EQ(feeds, (c.replayed + 2) / 3);
    ASSERT_EQ(static_cast<int>(heard.size()), c.replayed + feeds);
    for (int i = 0; i < c.replayed + feeds; ++i) EXPECT_EQ(testing::frame_number(heard[i]), rollover_at - c.replayed + i);
    EXPECT_EQ(model.decoders[1]->untimed_reads, 1);
    EXPECT_EQ(model.decoders[1]->timed_reads, 1);
    EXPECT_EQ(recognizer.decoder_origin_ms() + recognizer.decoder_ms(), recognizer.audio_ms());

    feed();
    EXPECT_EQ(heard.size(), static_cast<std::size_t>(c.replayed + feeds + 1));
    EXPECT_EQ(model.decoders[1]->untimed_reads, 2);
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
  // 120 replayed frames (origin 21600), then the live ones, in which it hears the word.
  DecoderScript second;
  second.steps.resize(120);
  second.steps.resize(400, hearing({{"вода", 1.6, 1.9, 0.95}}));

  EXPECT_TRUE(run_to_rollover(first, second).empty());
  EXPECT_TRUE(observed.empty());
  EXPECT_TRUE(P::raw_committed_words(recognizer).empty());
  EXPECT_LT(P::committed_ms(recognizer), 23350.0);

  EXPECT_EQ(catch_up(), 40);
  EXPECT_TRUE(observed.empty()) << "heard from the first partial read on";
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

TEST_F(RolloverTest, OldDecoderResultsComeFirstThenEndpointsOfTheReplayAsTheNewDecoderReachesThem) {
  // "молния" ends before the cutoff and was never accepted; the old decoder's final gives it.
  // The replay closes an utterance holding the seeded "огонь" and "молния" and a new "вода" in the
  // last second, on the new decoder's 111th frame: 28 feeds after the rollover.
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
  ASSERT_EQ(batch.size(), 1U);
  EXPECT_EQ(batch[0].word, "молния");
  EXPECT_EQ(batch[0].source, "final");
  EXPECT_EQ(batch[0].emitted_audio_ms, MAX_DECODER_MS);
  for (int i = 1; i < 28; ++i) EXPECT_TRUE(feed().empty()) << i;
  batch = feed();
  ASSERT_EQ(batch.size(), 1U);
  EXPECT_EQ(batch[0].word, "вода");
  EXPECT_EQ(batch[0].word_end_ms, 23500.0);
  EXPECT_EQ(batch[0].emitted_audio_ms, MAX_DECODER_MS + 28 * FRAME_MS);
  EXPECT_EQ(batch[0].source, "final");
  EXPECT_EQ(accepted_words(), (std::vector<std::string>{"огонь", "молния", "вода"}));
  // The endpoint closed all three: the decoder's next utterance starts with nothing committed.
  EXPECT_EQ(P::raw_committed(recognizer), 0);
  EXPECT_TRUE(P::raw_committed_words(recognizer).empty());
  EXPECT_GT(recognizer.decoder_lag_ms(), 0);
  catch_up();
  EXPECT_EQ(accepted_words(), (std::vector<std::string>{"огонь", "молния", "вода"}));
  EXPECT_EQ(recognizer.decoder_origin_ms() + recognizer.decoder_ms(), recognizer.audio_ms());
}

TEST_F(RolloverTest, EndpointInsideTheBacklogKeepsOnlyTheConsumedWordsAfterIt) {
  // "огонь" and "вода" were accepted before the rollover and are seeded; the new
  // decoder (origin 21500) closes an utterance on its 41st frame (22320), after
  // "огонь" only, 11 feeds after the rollover.
  const Token fire{"огонь", 22.1, 22.4, 0.95};
  const Token water{"вода", 22.6, 22.9, 0.95};
  DecoderScript first;
  first.steps.resize(ROLLOVER_FRAME + 1);
  for (int i = 1160; i <= ROLLOVER_FRAME; ++i) first.steps[i] = hearing({fire, water});
  first.final_result = testing::final_hypothesis({{"слово", 21.5, 21.8, 1.0}, fire, water});
  DecoderScript second;
  second.steps.resize(41);
  second.steps[40] = {.endpoint = true, .result = testing::final_hypothesis({{"огонь", 0.6, 0.9, 0.95}})};
  second.steps.resize(400, hearing({{"вода", 1.1, 1.4, 0.95}}));

  EXPECT_TRUE(run_to_rollover(first, second).empty());
  EXPECT_EQ(P::raw_committed_words(recognizer), (std::vector<std::string>{"огонь", "вода"}));
  for (int i = 1; i < 11; ++i) feed();
  EXPECT_EQ(model.decoders[1]->result_reads, 0);
  EXPECT_TRUE(feed().empty());
  EXPECT_EQ(model.decoders[1]->result_reads, 1);
  EXPECT_EQ(P::raw_committed_words(recognizer), std::vector<std::string>{"вода"});
  EXPECT_EQ(P::raw_committed(recognizer), 1);

  catch_up();
  for (int i = 0; i < 30; ++i) feed();
  EXPECT_EQ(accepted_words(), (std::vector<std::string>{"огонь", "вода"}));
}

// A segment that ends, or a finish(), while the new decoder is catching up first
// gives it the rest of the replay and the live frames: its final result covers
// all the audio, as when the replay ran at once. A reset drops it unheard.
TEST_F(RolloverTest, SegmentEndFinishAndResetDuringTheCatchUp) {
  enum class End { silence, finish, reset };
  struct Case {
    const char* name;
    End end;
  };
  for (const Case c : {Case{"segment end", End::silence}, Case{"finish", End::finish}, Case{"reset", End::reset}}) {
    SCOPED_TRACE(c.name);
    recognizer.reset();
    model.decoders.clear();
    observed.clear();
    fed = 0;
    // The new decoder (origin 21500: 125 frames to replay) has "огонь" at 23.5..23.8 s in its final result only.
    DecoderScript first{.steps = {}, .final_result = testing::final_hypothesis({{"слово", 21.5, 21.8, 1.0}})};
    DecoderScript second{.steps = {}, .final_result = testing::final_hypothesis({{"огонь", 2.0, 2.3, 0.95}})};
    EXPECT_TRUE(run_to_rollover(first, second).empty());
    const int rollover_at = fed;
    ResultBatch batch;
    if (c.end == End::silence) {
      for (int i = 0; i < SILENCE_MS / FRAME_MS; ++i) batch = feed(false);
    } else {
      for (int i = 0; i < 5; ++i) feed();
      if (c.end == End::finish) {
        batch = recognizer.finish();
      } else {
        recognizer.reset();
      }
    }
    const testing::DecoderLog& log = *model.decoders[1];
    EXPECT_FALSE(recognizer.active());
    EXPECT_FALSE(log.alive);
    EXPECT_EQ(recognizer.decoder_lag_ms(), 0);
    if (c.end == End::reset) {
      EXPECT_EQ(log.frames.size(), 5 * CATCH_UP_FRAMES);
      EXPECT_EQ(log.final_reads, 0);
      EXPECT_TRUE(observed.empty());
      for (int i = 0; i < 3; ++i) feed();
      ASSERT_EQ(model.decoders.size(), 3U);
      EXPECT_EQ(testing::frame_number(model.decoders[2]->frames.front()), fed - 3);
      continue;
    }
    ASSERT_EQ(static_cast<int>(log.frames.size()), 125 + fed - rollover_at);
    for (std::size_t i = 0; i < log.frames.size(); ++i) {
      EXPECT_EQ(testing::frame_number(log.frames[i]), rollover_at - 125 + static_cast<int>(i));
    }
    // Its partial hypotheses are read once, having heard it all, as on any last frame.
    EXPECT_EQ(log.untimed_reads, 1);
    EXPECT_EQ(log.timed_reads, 1);
    EXPECT_EQ(log.final_reads, 1);
    ASSERT_EQ(batch.size(), 1U);
    EXPECT_EQ(batch[0].word, "огонь");
    EXPECT_EQ(batch[0].source, "final");
    EXPECT_EQ(batch[0].word_start_ms, 23500.0);
  }
}

TEST_F(RolloverTest, SegmentEndWinsOverRolloverOnTheSameFrame) {
  struct Case {
    int unvoiced_at_end;
    std::size_t decoders;
    std::vector<ResultKind> reported;  // by the decoder's 1200th frame
  };
  // The decoder's 1200th frame is the 19th unvoiced one: the segment ends and the old decoder's final
  // (an unknown word) is reported; the 18th: a rollover, which reports nothing before the kept audio.
  for (const Case& c : {Case{19, 1, {ResultKind::rejected}}, Case{18, 2, {}}}) {
    SCOPED_TRACE(c.unvoiced_at_end);
    recognizer.reset();
    model.decoders.clear();
    model.scripts = {{.steps = {}, .final_result = testing::final_hypothesis({{"слово", 0.1, 0.3, 1.0}})}};
    fed = 0;
    const auto voiced = [&] { return fed <= ROLLOVER_FRAME - c.unvoiced_at_end; };
    while (fed < ROLLOVER_FRAME) feed(voiced());
    ASSERT_EQ(recognizer.decoder_ms(), MAX_DECODER_MS - FRAME_MS);
    ResultBatch batch = feed(voiced());

    std::vector<ResultKind> reported;
    for (const auto& r : batch) reported.push_back(r.kind);
    EXPECT_EQ(reported, c.reported);
    EXPECT_EQ(model.decoders.size(), c.decoders);
    EXPECT_EQ(recognizer.active(), c.decoders == 2);
    EXPECT_EQ(model.decoders[0]->final_reads, 1);
  }
}

// The new decoder starts at 21000 (no word to start at) and hears "огонь" as
// soon as it has caught up. A dropout in the audio it hears again still keeps
// the raw path from reporting what it first sees; one before that is forgotten.
TEST_F(RolloverTest, ADropoutHoldsTheRawPathBackOnlyWhileTheDecoderHearsItAgain) {
  struct Case {
    int lost_frame;
    std::vector<std::string> reported;
  };
  for (const Case& c : {Case{999, {"огонь"}}, Case{1099, {}}}) {
    SCOPED_TRACE(c.lost_frame);
    recognizer.reset();
    observed.clear();
    fed = 0;
    lost_frames = {c.lost_frame};
    DecoderScript second;
    second.steps.assign(400, DecoderStep{.untimed = testing::untimed_partial({Token{"огонь"}})});
    run_to_rollover({}, std::move(second));
    EXPECT_EQ(recognizer.decoder_origin_ms(), 21000);
    catch_up();
    for (int i = 0; i < 40; ++i) feed();
    EXPECT_EQ(accepted_words(), c.reported);
    model.decoders.clear();
  }
}

}  // namespace
}  // namespace voice
