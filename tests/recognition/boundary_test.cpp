// Spell words at the decoder's boundaries, with scripted decoders: the model's
// forced cut, a rollover whose replay closes an utterance, an utterance that
// closed before the replayed audio, and a committed word the decoder retracts.
// Every spoken spell word is reported once; nothing else is reported.
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "recognition/model_conf.h"
#include "recognition/recognizer.h"
#include "recognition/recognizer_probe.h"
#include "recognition/scripted_decoder.h"

namespace voice {
namespace {

using testing::DecoderScript;
using testing::DecoderStep;
using testing::Token;
using P = RecognizerProbe;

TEST(ForcedCut, ModelConfSetsTheCutAndTheCutTheRolloverLimit) {
  struct Case {
    const char* conf;
    std::int64_t cut_ms;
    std::int64_t limit_ms;
  };
  const Case cases[] = {
      {"--min-active=200\n--endpoint.rule2.min-trailing-silence=0.5\n", 20000, 18000},  // Kaldi's default
      {"", 20000, 18000},
      {"--endpoint.rule5.min-utterance-length=12\n", 12000, 10000},
      {"  --endpoint.rule5.min_utterance_length = 15.5  # shorter\n", 15500, 13500},
      {"--endpoint.rule5.min-utterance-length=1000\n", 1000000, MAX_DECODER_MS},
      {"--endpoint.rule5.min-utterance-length=30\n--endpoint.rule5.min-utterance-length=9\n", 9000, 7000},
      {"--endpoint.rule5.min-utterance-length=5\n", 5000, 2 * REPLAY_MS},
      {"# --endpoint.rule5.min-utterance-length=5\n--endpoint.rule5.min-utterance-length=x\n", 20000, 18000},
      {"--endpoint.rule5.min-trailing-silence=5\n", 20000, 18000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.conf);
    EXPECT_EQ(forced_cut_ms_from_conf(c.conf), c.cut_ms);
    EXPECT_EQ(max_decoder_ms_for(c.cut_ms), c.limit_ms);
  }
  EXPECT_EQ(max_decoder_ms_for(std::nullopt), MAX_DECODER_MS);
}

// With the model's forced cut at 20 s the rollover comes at 18 s of decoder
// audio: history then covers 15000..18000, and the new decoder starts where
// the words heard in full end, no earlier than that.
constexpr int LIMIT_MS = 18000;
constexpr int LIMIT_FRAMES = LIMIT_MS / FRAME_MS;

// A frame on which the decoder hears `tokens` (times from its creation) in both partial forms.
void hear(DecoderScript& script, int from, int to, const std::vector<Token>& tokens) {
  if (static_cast<int>(script.steps.size()) < to) script.steps.resize(to);
  for (int k = from; k < to; ++k) script.steps[k] = testing::hearing(tokens);
}
void close_utterance(DecoderScript& script, int at, const std::vector<Token>& tokens) {
  if (static_cast<int>(script.steps.size()) <= at) script.steps.resize(at + 1);
  script.steps[at] = {.endpoint = true, .result = testing::final_hypothesis(tokens)};
}
// What the first decoder shows on the frame of the rollover, and its final result.
void cut_at_limit(DecoderScript& first, const std::vector<Token>& partial, const std::vector<Token>& final) {
  if (static_cast<int>(first.steps.size()) < LIMIT_FRAMES) first.steps.resize(LIMIT_FRAMES);
  first.steps[LIMIT_FRAMES - 1].untimed = testing::untimed_partial(partial);
  first.final_result = testing::final_hypothesis(final);
}

struct BoundaryCase {
  const char* name;
  // Fills the scripts of the first and the second decoder.
  std::function<void(DecoderScript& first, DecoderScript& second)> script;
  int frames;  // voiced frames fed, from audio time 0
  std::vector<std::string> reported;
};

TEST(DecoderBoundaries, EverySpokenSpellWordOnce) {
  const Token other{"слово", 15.5, 15.8, 1.0};
  const BoundaryCase cases[] = {
      // "воздух" spoken across the 20 s mark: the decoder would cut it there and
      // hear its first half as "молния". The rollover at 18 s comes first; with
      // nothing heard in full the new decoder (origin 15000) hears the whole word.
      {"cut inside a word at the forced limit",
       [&](DecoderScript& first, DecoderScript& second) {
         close_utterance(first, 999, {{"молния", 19.7, 20.0, 0.9}});
         first.final_result = testing::final_hypothesis({other});
         hear(second, 235, 425, {{"воздух", 4.2, 4.7, 0.95}});
       },
       LIMIT_FRAMES + 300, {"воздух"}},
      // "огонь" (16.3..16.6 s) was reported before the rollover; the decoder was
      // still hearing the word after it, so the new decoder (origin 16600) hears
      // from there. Its replay closes an utterance; then the player says it once more.
      {"endpoint inside the replay, then the same word again",
       [&](DecoderScript& first, DecoderScript& second) {
         hear(first, 840, LIMIT_FRAMES, {other, {"огонь", 16.3, 16.6, 0.95}});
         cut_at_limit(first, {other, {"огонь", 16.3, 16.6}, {"слово", 17.2, 18.0}},
                      {other, {"огонь", 16.3, 16.6, 0.95}, {"слово", 17.2, 18.0, 1.0}});
         close_utterance(second, 70, {{"слово", 0.6, 1.4, 1.0}});
         hear(second, 140, 200, {{"огонь", 2.1, 2.4, 0.95}});
         close_utterance(second, 200, {{"огонь", 2.1, 2.4, 0.95}});
       },
       LIMIT_FRAMES + 100, {"огонь", "огонь"}},
      {"endpoint inside the replay, then another word",
       [&](DecoderScript& first, DecoderScript& second) {
         hear(first, 840, LIMIT_FRAMES, {other, {"огонь", 16.3, 16.6, 0.95}});
         cut_at_limit(first, {other, {"огонь", 16.3, 16.6}, {"слово", 17.2, 18.0}},
                      {other, {"огонь", 16.3, 16.6, 0.95}, {"слово", 17.2, 18.0, 1.0}});
         close_utterance(second, 70, {{"слово", 0.6, 1.4, 1.0}});
         hear(second, 140, 200, {{"вода", 2.1, 2.4, 0.95}});
         close_utterance(second, 200, {{"вода", 2.1, 2.4, 0.95}});
       },
       LIMIT_FRAMES + 100, {"огонь", "вода"}},
      // The last partial hypothesis before the rollover shows only the word the
      // decoder is still hearing, so nothing counts as heard in full and the new
      // decoder hears all the kept audio (origin 15000). Its replay closes an
      // utterance between two consumed words: the second stays committed for
      // the next utterance, which hears it again.
      {"endpoint inside the replay between two consumed words",
       [&](DecoderScript& first, DecoderScript& second) {
         const std::vector<Token> heard = {other, {"огонь", 15.9, 16.2, 0.95}, {"вода", 16.7, 16.95, 0.95}};
         hear(first, 830, 860, {other, {"огонь", 15.9, 16.2, 0.95}});
         hear(first, 860, LIMIT_FRAMES, heard);
         cut_at_limit(first, {{"вода", 16.7, 16.95}}, heard);
         close_utterance(second, 70, {{"слово", 0.5, 0.8, 1.0}, {"огонь", 0.9, 1.2, 0.95}});
         hear(second, 105, 300, {{"вода", 1.7, 1.95, 0.95}});
       },
       LIMIT_FRAMES + 150, {"огонь", "вода"}},
      // "вода" (15.6..15.9 s) was reported and its utterance closed at 16.92 s;
      // the new decoder starts no earlier than that and never hears it again.
      {"old endpoint inside the kept audio",
       [&](DecoderScript& first, DecoderScript& second) {
         hear(first, 800, 845, {{"вода", 15.6, 15.9, 0.95}});
         close_utterance(first, 845, {{"вода", 15.6, 15.9, 0.95}});
         cut_at_limit(first, {{"слово", 17.3, 17.6}}, {{"слово", 17.3, 17.6, 1.0}});
         hear(second, 30, 300, {{"слово", 0.38, 0.68, 1.0}});
       },
       LIMIT_FRAMES + 100, {"вода"}},
      // The timed path reported "огонь"; the decoder then hears that audio as
      // "вода" while the player goes on with "ураган".
      {"reported word retracted, then a new word",
       [&](DecoderScript& first, DecoderScript&) {
         hear(first, 20, 40, {{"огонь", 0.1, 0.4, 0.9}});
         hear(first, 40, 80, {{"вода", 0.1, 0.4, 0.9}, {"ураган", 0.7, 1.0, 0.9}});
         close_utterance(first, 80, {{"вода", 0.1, 0.4, 0.9}, {"ураган", 0.7, 1.0, 0.9}});
       },
       100, {"огонь", "ураган"}},
      // "огонь" goes by the raw path at 320 ms while the timed hypothesis still
      // lags behind; its rewrite stays consumed, the word after it is new.
      {"raw-committed word retracted, then a new word",
       [&](DecoderScript& first, DecoderScript&) {
         first.steps.assign(40, {.untimed = testing::untimed_partial({{"огонь", 0.1, 0.4, 0.9}})});
         hear(first, 40, 80, {{"вода", 0.1, 0.4, 0.9}, {"ураган", 0.9, 1.2, 0.9}});
         close_utterance(first, 80, {{"вода", 0.1, 0.4, 0.9}, {"ураган", 0.9, 1.2, 0.9}});
       },
       100, {"огонь", "ураган"}},
      // The decoder first hears the second half of a fireball as another word,
      // then as the half it is; the utterance closes soon after.
      {"fireball half heard first as another word",
       [&](DecoderScript& first, DecoderScript&) {
         hear(first, 20, 40, {{"файер", 0.5, 0.85, 1.0}, {"кот", 0.85, 1.0, 0.14}});
         hear(first, 40, 60, {{"файер", 0.5, 0.85, 1.0}, {"бал", 0.85, 1.33, 1.0}});
         close_utterance(first, 60, {{"файер", 0.5, 0.85, 1.0}, {"бал", 0.85, 1.33, 1.0}});
       },
       70, {"фаербол"}},
  };
  for (const BoundaryCase& c : cases) {
    SCOPED_TRACE(c.name);
    testing::ScriptedModel model;
    model.cut_ms = DEFAULT_FORCED_CUT_MS;
    DecoderScript first, second;
    c.script(first, second);
    model.scripts = {first, second};
    auto detector = std::make_shared<testing::DetectorScript>();
    detector->voiced = true;
    std::vector<std::string> reported;
    SpellRecognizer recognizer(model, testing::scripted_options(detector, std::make_shared<testing::FakeClock>(),
                                                                [&](const SpellResult& r) {
                                                                  EXPECT_TRUE(r.accepted) << r.text;
                                                                  reported.push_back(r.word);
                                                                }));
    ASSERT_EQ(recognizer.max_decoder_ms(), LIMIT_MS);
    for (int n = 0; n < c.frames; ++n) {
      recognizer.feed(testing::numbered_frame(n));
      ASSERT_LT(recognizer.decoder_ms(), LIMIT_MS);
    }
    recognizer.finish();
    EXPECT_EQ(reported, c.reported);
    ASSERT_GE(model.decoders.size(), 1U);
    EXPECT_LE(model.decoders[0]->frames.size(), static_cast<std::size_t>(LIMIT_FRAMES))
        << "the first decoder never reached its forced cut";
    EXPECT_EQ(model.decoders.size(), c.frames > LIMIT_FRAMES ? 2U : 1U);
  }
}

}  // namespace
}  // namespace voice
