#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "recognition/recognizer.h"
#include "recognition/recognizer_probe.h"
#include "recognition/rollover.h"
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
// brings the rollover at the limit: nothing but voiced frames, so no pause to
// roll over at before. History then covers 21000..24000.
constexpr int ROLLOVER_FRAME = MAX_DECODER_MS / FRAME_MS - 1;  // 1199, counted from 0

// What the first decoder shows on the frame of the rollover, and its final result there.
void cut_at_rollover(DecoderScript& first, const std::vector<Token>& partial, const std::vector<Token>& final) {
  first.steps.resize(ROLLOVER_FRAME + 1);
  first.steps[ROLLOVER_FRAME].untimed = testing::untimed_partial(partial);
  first.final_result = testing::final_hypothesis(final);
}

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

// The new decoder starts where the words that the old one heard in full end:
// those its last partial hypothesis had settled, as far as its final result
// keeps them. It hears the rest again, a few frames a feed.
TEST_F(RolloverTest, NewDecoderStartsWhereTheWordsHeardInFullEndAndCatchesUpAFewFramesAFeed) {
  const Token word{"слово", 22.2, 22.61, 1.0};
  const Token next{"кот", 22.9, 23.9, 1.0};
  struct Case {
    std::string name;
    std::vector<Token> partial, final;
    int replayed;
  };
  const std::vector<Case> cases = {
      {"nothing heard", {}, {}, 150},
      {"one word still being heard", {next}, {next}, 150},
      {"a settled word, then the one being heard", {word, next}, {word, next}, 70},
      {"the final result splits the word being heard", {word, next}, {word, {"дом", 22.9, 23.5}, {"кот", 23.5, 23.9}}, 70},
      {"the final result re-hears the settled word", {word, next}, {{"дом", 22.2, 22.61}, next}, 150},
      {"a settled word before the kept audio", {{"слово", 3.0, 3.3}, next}, {{"слово", 3.0, 3.3}, next}, 150},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    recognizer.reset();
    model.decoders.clear();
    fed = 0;
    DecoderScript first;
    cut_at_rollover(first, c.partial, c.final);
    EXPECT_TRUE(run_to_rollover(first).empty());

    EXPECT_EQ(model.decoders[0]->final_reads, 1);
    EXPECT_FALSE(model.decoders[0]->alive);
    const auto& heard = model.decoders[1]->frames;
    EXPECT_TRUE(heard.empty()) << "the replay runs over the next feeds";
    EXPECT_EQ(recognizer.decoder_origin_ms(), MAX_DECODER_MS - FRAME_MS * c.replayed);
    EXPECT_EQ(recognizer.decoder_ms(), 0);
    EXPECT_EQ(recognizer.decoder_lag_ms(), FRAME_MS * c.replayed);
    EXPECT_TRUE(recognizer.active());
    EXPECT_EQ(P::history(recognizer).size(), 150U);
    EXPECT_EQ(P::speech_ms(recognizer), MAX_DECODER_MS);
    EXPECT_TRUE(P::committed_words(recognizer).empty());

    // Each feed gives it at most four frames, its partial hypotheses unread until
    // it has heard the present.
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

TEST_F(RolloverTest, ReplayStartsNoEarlierThanTheOldDecodersLastUtterance) {
  // The first decoder closes an utterance on its 1150th frame (audio 23000) and hears one word after it.
  DecoderScript first;
  cut_at_rollover(first, {{"кот", 23.2, 23.9}}, {{"кот", 23.2, 23.9}});
  first.steps[1149] = {.endpoint = true, .result = testing::final_hypothesis({{"дом", 22.0, 22.4}})};
  EXPECT_TRUE(run_to_rollover(first).empty());
  EXPECT_EQ(recognizer.decoder_origin_ms(), 23000);
  EXPECT_EQ(recognizer.decoder_lag_ms(), 1000);
}

TEST_F(RolloverTest, WordAcceptedBeforeIsSeededAndNotAcceptedAgain) {
  // "огонь" at 23.0..23.3 s is heard from audio time 22960, accepted by the timed
  // path, and is still the word the decoder hears at the rollover.
  const Token word{"слово", 21.5, 21.8, 1.0};
  const Token fire{"огонь", 23.0, 23.3, 0.95};
  DecoderScript first;
  first.steps.resize(ROLLOVER_FRAME + 1);
  for (int i = 1147; i <= ROLLOVER_FRAME; ++i) first.steps[i] = hearing({word, fire});
  first.final_result = testing::final_hypothesis({word, fire});
  // The new decoder (origin 21800) hears the same word again, a little later, for good.
  DecoderScript second;
  const Token again{"огонь", 1.22, 1.52, 0.97};
  second.steps.assign(400, hearing({again}));

  ResultBatch batch = run_to_rollover(first, second);
  EXPECT_TRUE(batch.empty());
  EXPECT_EQ(accepted_words(), std::vector<std::string>{"огонь"});
  EXPECT_EQ(recognizer.decoder_origin_ms(), 21800);
  EXPECT_EQ(P::committed_words(recognizer), std::vector<std::string>{"огонь"});

  for (int i = 0; i < 120; ++i) feed();
  EXPECT_EQ(accepted_words(), std::vector<std::string>{"огонь"});
}

TEST_F(RolloverTest, UnfinishedWordIsLeftToTheNewDecoder) {
  // "вода" is the word the decoder was still hearing; it was never in a timed partial.
  const Token word{"слово", 21.6, 21.9, 1.0};
  const Token water{"вода", 23.2, 23.5, 0.95};
  DecoderScript first;
  cut_at_rollover(first, {word, water}, {word, water});
  // 105 replayed frames (origin 21900), then the live ones, in which it hears the word.
  DecoderScript second;
  second.steps.resize(105);
  second.steps.resize(400, hearing({{"вода", 1.3, 1.6, 0.95}}));

  EXPECT_TRUE(run_to_rollover(first, second).empty());
  EXPECT_TRUE(observed.empty());
  EXPECT_TRUE(P::committed_words(recognizer).empty());
  EXPECT_FALSE(P::covers(recognizer, 23200.0, 23500.0));

  EXPECT_EQ(catch_up(), 35);
  EXPECT_TRUE(observed.empty()) << "heard from the first partial read on";
  for (int i = 0; i < 20; ++i) feed();
  ASSERT_EQ(accepted_words(), std::vector<std::string>{"вода"});
  EXPECT_EQ(observed[0].word_start_ms, 23200.0);
  EXPECT_EQ(observed[0].word_end_ms, 23500.0);
}

TEST_F(RolloverTest, UnfinishedWordIsLostWhenTheNewDecoderDoesNotHearIt) {
  DecoderScript first;
  cut_at_rollover(first, {{"вода", 23.2, 23.5}}, {{"вода", 23.2, 23.5, 0.95}});
  EXPECT_TRUE(run_to_rollover(first).empty());
  for (int i = 0; i < 60; ++i) feed();
  EXPECT_TRUE(observed.empty());
}

TEST_F(RolloverTest, LowConfidenceWordDecidedByTheRolloverIsNotTriedAgain) {
  // Final confidence 0.5 for "огонь" heard as itself: too low, yet heard in full and decided.
  const Token fire{"огонь", 22.0, 22.3, 0.5};
  const Token word{"слово", 22.6, 23.9, 1.0};
  DecoderScript first;
  cut_at_rollover(first, {fire, word}, {fire, word});
  // The new decoder (origin 22300) hears only what came after it.
  DecoderScript second;
  second.steps.assign(400, hearing({{"слово", 0.3, 1.6, 1.0}}));

  EXPECT_TRUE(run_to_rollover(first, second).empty());
  EXPECT_EQ(recognizer.decoder_origin_ms(), 22300);
  EXPECT_TRUE(P::covers(recognizer, 22000.0, 22300.0));
  EXPECT_TRUE(P::covers(recognizer, 22050.0, 22350.0)) << "a re-timed hearing of it is decided too";
  EXPECT_TRUE(P::committed_words(recognizer).empty());
  for (int i = 0; i < 80; ++i) feed();
  EXPECT_TRUE(accepted_words().empty());
}

TEST_F(RolloverTest, OldDecoderResultsComeFirstThenEndpointsOfTheReplayAsTheNewDecoderReachesThem) {
  // "молния" was heard in full and never accepted; the old decoder's final gives it.
  // The new decoder (origin 22900) closes an utterance holding "вода" on its 40th
  // frame, 10 feeds after the rollover.
  const Token fire{"огонь", 22.3, 22.6, 0.95};
  const Token lightning{"молния", 22.65, 22.9, 0.9};
  const Token water{"вода", 23.2, 23.5, 0.9};
  DecoderScript first;
  first.steps.resize(ROLLOVER_FRAME + 1);
  for (int i = 1140; i < ROLLOVER_FRAME; ++i) first.steps[i] = hearing({{"слово", 21.5, 21.8, 1.0}, fire});
  cut_at_rollover(first, {{"слово", 21.5, 21.8}, fire, lightning, water}, {{"слово", 21.5, 21.8, 1.0}, fire, lightning, water});
  DecoderScript second;
  second.steps.resize(60);
  second.steps[39] = {.endpoint = true, .result = testing::final_hypothesis({{"вода", 0.3, 0.6, 0.9}})};

  ResultBatch batch = run_to_rollover(first, second);
  ASSERT_EQ(batch.size(), 1U);
  EXPECT_EQ(batch[0].word, "молния");
  EXPECT_EQ(batch[0].source, "final");
  EXPECT_EQ(batch[0].emitted_audio_ms, MAX_DECODER_MS);
  EXPECT_EQ(recognizer.decoder_origin_ms(), 22900);
  for (int i = 1; i < 10; ++i) EXPECT_TRUE(feed().empty()) << i;
  batch = feed();
  ASSERT_EQ(batch.size(), 1U);
  EXPECT_EQ(batch[0].word, "вода");
  EXPECT_EQ(batch[0].word_end_ms, 23500.0);
  EXPECT_EQ(batch[0].emitted_audio_ms, MAX_DECODER_MS + 10 * FRAME_MS);
  EXPECT_EQ(batch[0].source, "final");
  EXPECT_EQ(accepted_words(), (std::vector<std::string>{"огонь", "молния", "вода"}));
  EXPECT_TRUE(P::committed_words(recognizer).empty()) << "the endpoint closed it";
  catch_up();
  EXPECT_EQ(accepted_words(), (std::vector<std::string>{"огонь", "молния", "вода"}));
  EXPECT_EQ(recognizer.decoder_origin_ms() + recognizer.decoder_ms(), recognizer.audio_ms());
}

TEST_F(RolloverTest, EndpointInsideTheBacklogKeepsOnlyTheConsumedWordsAfterIt) {
  // "огонь" and "вода" were accepted before the rollover; the last partial
  // hypothesis shows only the word the decoder is still hearing, so nothing
  // counts as heard in full and the new decoder hears the whole kept audio
  // (origin 21000). It closes an
  // utterance on its 76th frame (22520), after "огонь" only, 19 feeds after the rollover.
  const Token fire{"огонь", 22.1, 22.4, 0.95};
  const Token water{"вода", 22.6, 22.9, 0.95};
  DecoderScript first;
  first.steps.resize(ROLLOVER_FRAME + 1);
  for (int i = 1160; i < ROLLOVER_FRAME; ++i) first.steps[i] = hearing({fire, water});
  cut_at_rollover(first, {water}, {{"слово", 21.5, 21.8, 1.0}, fire, water});
  DecoderScript second;
  second.steps.resize(76);
  second.steps[75] = {.endpoint = true, .result = testing::final_hypothesis({{"огонь", 1.1, 1.4, 0.95}})};
  second.steps.resize(400, hearing({{"вода", 1.6, 1.9, 0.95}}));

  EXPECT_TRUE(run_to_rollover(first, second).empty());
  EXPECT_EQ(recognizer.decoder_origin_ms(), 21000);
  EXPECT_EQ(P::committed_words(recognizer), (std::vector<std::string>{"огонь", "вода"}));
  for (int i = 1; i < 19; ++i) feed();
  EXPECT_EQ(model.decoders[1]->result_reads, 0);
  EXPECT_TRUE(feed().empty());
  EXPECT_EQ(model.decoders[1]->result_reads, 1);
  EXPECT_EQ(P::committed_words(recognizer), std::vector<std::string>{"вода"});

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
    // Nothing heard in full: the new decoder replays all 150 kept frames, and
    // has "огонь" at 23.5..23.8 s in its final result, the word it heard last.
    DecoderScript first;
    cut_at_rollover(first, {}, {{"слово", 21.5, 21.8, 1.0}});
    const std::vector<Token> heard = {{"огонь", 2.5, 2.8, 0.95}};
    DecoderScript second{.steps = std::vector<DecoderStep>(400, DecoderStep{.untimed = testing::untimed_partial(heard)}),
                         .final_result = testing::final_hypothesis(heard)};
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
    ASSERT_EQ(static_cast<int>(log.frames.size()), 150 + fed - rollover_at);
    for (std::size_t i = 0; i < log.frames.size(); ++i) {
      EXPECT_EQ(testing::frame_number(log.frames[i]), rollover_at - 150 + static_cast<int>(i));
    }
    // Its partial hypotheses are read once, having heard it all, as on any last
    // frame; a release inside speech reads the untimed one again just before the final.
    EXPECT_EQ(log.untimed_reads, c.end == End::finish ? 2 : 1);
    EXPECT_EQ(log.timed_reads, 1);
    EXPECT_EQ(log.final_reads, 1);
    ASSERT_EQ(batch.size(), 1U);
    EXPECT_EQ(batch[0].word, "огонь");
    EXPECT_EQ(batch[0].source, "final");
    EXPECT_EQ(batch[0].word_start_ms, 23500.0);
  }
}

// Unvoiced audio that lasts ROLLOVER_PAUSE_MS in the seconds before the limit
// (from 18000 on) replaces the decoder there: every word said has ended, the
// old decoder's final result is taken whole, and the new decoder starts at the
// present with nothing to hear again. Earlier, or shorter, a pause changes nothing.
TEST_F(RolloverTest, PauseBeforeTheLimitRollsOverWithoutReplay) {
  struct Case {
    const char* name;
    int pause_from;  // first unvoiced frame
    int pause_frames;
    int rollover_frame;  // -1: none
  };
  ASSERT_EQ(pause_rollover_from_ms(MAX_DECODER_MS), 18000);
  const Case cases[] = {
      {"in the window", 1000, 8, 1007},
      {"too short", 1000, 7, -1},
      {"before the window", 880, 12, -1},
      {"starting before the window, lasting into it", 896, 10, 903},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    recognizer.reset();
    model.decoders.clear();
    observed.clear();
    fed = 0;
    // "огонь" ends just before the pause; the final result has it in full.
    const double end_s = c.pause_from * 0.02;
    model.scripts = {{.steps = {}, .final_result = testing::final_hypothesis({{"огонь", end_s - 0.4, end_s, 0.95}})}};
    const int frames = std::min(ROLLOVER_FRAME, c.pause_from + c.pause_frames + 20);
    while (fed < frames) {
      const bool voiced = fed < c.pause_from || fed >= c.pause_from + c.pause_frames;
      ResultBatch batch = feed(voiced);
      if (fed - 1 == c.rollover_frame) {
        ASSERT_EQ(batch.size(), 1U);
        EXPECT_EQ(batch[0].word, "огонь");
        EXPECT_EQ(model.decoders.size(), 2U);
        EXPECT_EQ(recognizer.decoder_origin_ms(), recognizer.audio_ms());
        EXPECT_EQ(recognizer.decoder_lag_ms(), 0);
      }
    }
    EXPECT_EQ(model.decoders.size(), c.rollover_frame < 0 ? 1U : 2U);
  }
}

// The new decoder starts at 21000 (nothing heard in full) and hears "огонь" as
// soon as it has caught up. A dropout in the audio it hears again still keeps
// the raw path from reporting what it first sees there; one before that does not.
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
