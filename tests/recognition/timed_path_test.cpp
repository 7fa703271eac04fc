#include <map>
#include <memory>
#include <tuple>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "recognition/recognizer.h"
#include "recognition/recognizer_probe.h"
#include "recognition/scripted_decoder.h"

namespace voice {
namespace {

using P = RecognizerProbe;
using testing::DetectorScript;
using testing::FakeClock;
using testing::ScriptedModel;

Json tok(const char* word, double start, double end, double conf) {
  return {{"conf", conf}, {"end", end}, {"start", start}, {"word", word}};
}

Json hypothesis(bool final, const std::vector<Json>& tokens) {
  std::string text;
  for (const Json& t : tokens) text += (text.empty() ? "" : " ") + t["word"].get<std::string>();
  Json h;
  h[final ? "result" : "partial_result"] = tokens;
  h[final ? "text" : "partial"] = text;
  return h;
}
Json partial(const std::vector<Json>& tokens) { return hypothesis(false, tokens); }
Json final_result(const std::vector<Json>& tokens) { return hypothesis(true, tokens); }

std::vector<std::string> words_of(const ResultBatch& results) {
  std::vector<std::string> words;
  for (const auto& r : results) words.push_back(r.word);
  return words;
}

class TimedPath : public ::testing::Test {
 protected:
  TimedPath() {
    P::audio_ms(r) = 1000;
    P::speech_ms(r) = 1000;
  }

  // The partial call at audio time `at`.
  ResultBatch partial_at(std::int64_t at, const Json& data) {
    P::audio_ms(r) = at;
    return P::consume(r, data, false);
  }
  ResultBatch final_at(std::int64_t at, const Json& data, double through_ms = std::numeric_limits<double>::infinity()) {
    P::audio_ms(r) = at;
    return P::consume(r, data, true, through_ms);
  }

  ScriptedModel model;
  std::shared_ptr<DetectorScript> detector = std::make_shared<DetectorScript>();
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  SpellRecognizer r{model, testing::scripted_options(detector, clock)};
};

// A partial hypothesis per frame from audio time 1000 on; the first frame at which
// "огонь" is reported, or -1.
struct StabilityCase {
  const char* name;
  std::vector<Json> frames;  // one partial hypothesis per 20 ms frame
  int reported_at;
};

TEST_F(TimedPath, PartialTokenNeedsEightyMillisecondsOfUnchangedKey) {
  const Json fire = partial({tok("огонь", 0.30, 0.60, 0.9)});
  const Json fire_jitter = partial({tok("огонь", 0.31, 0.62, 0.9)});  // same 60 ms buckets
  const Json fire_moved = partial({tok("огонь", 0.30, 0.64, 0.9)});   // end bucket 10 -> 11
  const Json nothing = partial({});
  const StabilityCase cases[] = {
      {"steady", {fire, fire, fire, fire, fire, fire}, 1080},
      {"jitter inside the buckets", {fire, fire_jitter, fire, fire_jitter, fire_jitter}, 1080},
      {"vanishes once", {fire, fire, nothing, fire, fire, fire, fire, fire}, 1140},
      {"end bucket changes", {fire, fire, fire_moved, fire_moved, fire_moved, fire_moved, fire_moved}, 1120},
  };
  for (const auto& c : cases) {
    SpellRecognizer fresh{model, testing::scripted_options(detector, clock)};
    P::speech_ms(fresh) = 1000;
    int reported_at = -1;
    for (std::size_t i = 0; i < c.frames.size(); ++i) {
      P::audio_ms(fresh) = 1000 + 20 * static_cast<std::int64_t>(i);
      ResultBatch results = P::consume(fresh, c.frames[i], false);
      if (!results.empty()) {
        EXPECT_EQ(reported_at, -1) << c.name << ": reported twice";
        EXPECT_EQ(words_of(results), std::vector<std::string>{"огонь"}) << c.name;
        EXPECT_EQ(results[0].source, "partial") << c.name;
        reported_at = static_cast<int>(P::audio_ms(fresh));
      }
    }
    EXPECT_EQ(reported_at, c.reported_at) << c.name;
  }
}

TEST_F(TimedPath, StabilityBucketsRoundHalvesToEven) {
  partial_at(1000, partial({tok("огонь", 0.03, 0.09, 0.9), tok("лес", 0.15, 0.151, 0.9)}));
  using Key = std::tuple<std::string, std::int64_t, std::int64_t>;
  const std::map<Key, std::int64_t> want = {{Key{"огонь", 0, 2}, 1000}, {Key{"лес", 2, 3}, 1000}};
  EXPECT_EQ(P::pending(r), want);
}

TEST_F(TimedPath, NewNonSpellTokenHoldsBackLaterSpellWord) {
  const Json water = partial({tok("вода", 0.50, 0.80, 0.9)});
  const Json forest_water = partial({tok("лес", 0.20, 0.45, 0.9), tok("вода", 0.50, 0.80, 0.9)});
  EXPECT_TRUE(partial_at(1000, water).empty());
  EXPECT_TRUE(partial_at(1020, water).empty());
  EXPECT_TRUE(partial_at(1040, water).empty());
  for (std::int64_t at = 1060; at < 1140; at += 20) EXPECT_TRUE(partial_at(at, forest_water).empty()) << at;
  EXPECT_EQ(words_of(partial_at(1140, forest_water)), std::vector<std::string>{"вода"});
  // A new word after the spell word holds nothing back.
  SpellRecognizer fresh{model, testing::scripted_options(detector, clock)};
  P::speech_ms(fresh) = 1000;
  P::audio_ms(fresh) = 1000;
  P::consume(fresh, water, false);
  P::audio_ms(fresh) = 1080;
  EXPECT_EQ(words_of(P::consume(fresh, partial({tok("вода", 0.50, 0.80, 0.9), tok("лес", 0.85, 1.0, 0.9)}), false)),
            std::vector<std::string>{"вода"});
}

// An unsure spell word holds the words after it back for 600 ms after its end,
// then lets them go and waits for a surer hypothesis: a later partial that
// hears it above its floor, or the final, which reports it however late.
TEST_F(TimedPath, LowPartialConfidenceHoldsBackTheRestOnlyWhileTheWordIsFresh) {
  const std::vector<Json> unsure = {tok("ураган", 0.20, 0.70, 0.75), tok("огонь", 0.80, 1.10, 0.95)};
  const std::vector<Json> surer = {tok("ураган", 0.20, 0.70, 0.85), tok("огонь", 0.80, 1.10, 0.95)};
  struct Case {
    const char* name;
    bool sure_partial;  // at 1340, before the final
  };
  for (const Case c : {Case{"the final decides it", false}, Case{"a surer partial decides it", true}}) {
    SpellRecognizer fresh{model, testing::scripted_options(detector, clock)};
    P::speech_ms(fresh) = 1000;
    auto at = [&](std::int64_t ms, const Json& data, bool final) {
      P::audio_ms(fresh) = ms;
      return words_of(P::consume(fresh, data, final));
    };
    using Words = std::vector<std::string>;
    for (std::int64_t ms = 1000; ms < 1300; ms += 20) EXPECT_EQ(at(ms, partial(unsure), false), Words{}) << c.name << ms;
    EXPECT_EQ(at(1300, partial(unsure), false), Words{"огонь"}) << c.name;
    EXPECT_EQ(at(1320, partial(unsure), false), Words{}) << c.name;
    if (c.sure_partial) {
      EXPECT_EQ(at(1340, partial(surer), false), Words{"ураган"}) << c.name;
    }
    EXPECT_EQ(at(1420, final_result(unsure), true), c.sure_partial ? Words{} : Words{"ураган"}) << c.name;
    EXPECT_TRUE(P::pending(fresh).empty());
  }
}

// A decoder that drops an unsure word and hears another of its name later: the
// later one is taken once, and each partial after that finds it in its place.
TEST_F(TimedPath, AnUnsureWordHeardAgainIsTakenOnce) {
  const Json first = partial({tok("ураган", 0.20, 0.70, 0.5)});
  const Json later = partial({tok("ураган", 1.50, 2.00, 0.5)});
  for (std::int64_t at = 1300; at < 1400; at += 20) EXPECT_TRUE(partial_at(at, first).empty()) << at;
  for (std::int64_t at = 2600; at < 3000; at += 20) EXPECT_TRUE(partial_at(at, later).empty()) << at;
  EXPECT_EQ(P::committed_words(r), (std::vector<std::string>{"ураган", "ураган"}));
  EXPECT_EQ(words_of(final_at(3000, final_result({tok("ураган", 1.50, 2.00, 0.9)}))),
            std::vector<std::string>{"ураган"});
}

// Whether a token alone in a hypothesis is reported: a partial one after 80 ms of
// stability, a final one at once.
struct FloorCase {
  const char* name;
  bool final;
  std::vector<Json> tokens;
  bool reported;
};

TEST_F(TimedPath, ConfidenceFloors) {
  const FloorCase cases[] = {
      {"partial ураган 0.75", false, {tok("ураган", 0.2, 0.7, 0.75)}, false},
      {"partial ураган 0.8", false, {tok("ураган", 0.2, 0.7, 0.8)}, true},
      {"final ураган 0.75", true, {tok("ураган", 0.2, 0.7, 0.75)}, true},
      {"final ураган 0.6", true, {tok("ураган", 0.2, 0.7, 0.6)}, false},
      {"final урагана 0.5", true, {tok("урагана", 0.2, 0.7, 0.5)}, true},
      {"final молния 0.55", true, {tok("молния", 0.2, 0.7, 0.55)}, true},
      {"final молния 0.49", true, {tok("молния", 0.2, 0.7, 0.49)}, false},
      {"partial молния 0.69", false, {tok("молния", 0.2, 0.7, 0.69)}, false},
      {"partial молния 0.7", false, {tok("молния", 0.2, 0.7, 0.7)}, true},
      {"final огня 0.55", true, {tok("огня", 0.2, 0.7, 0.55)}, true},
      {"final огня 0.49", true, {tok("огня", 0.2, 0.7, 0.49)}, false},
      {"final Огнём 0.55", true, {tok("Огнём", 0.2, 0.7, 0.55)}, true},
      {"final огонь 0.55", true, {tok("огонь", 0.2, 0.7, 0.55)}, false},
      {"partial огня 0.55", false, {tok("огня", 0.2, 0.7, 0.55)}, false},
      {"partial вода 0.65", false, {tok("вода", 0.2, 0.7, 0.65)}, true},
      {"final вода 0.65", true, {tok("вода", 0.2, 0.7, 0.65)}, true},
      {"partial вода 0.6499", false, {tok("вода", 0.2, 0.7, 0.6499)}, false},
      {"final fireball 0.55", true, {tok("fireball", 0.2, 0.7, 0.55)}, true},
      {"final фаер+бол 0.55 (halves are no alias)", true, {tok("фаер", 0.2, 0.5, 0.9), tok("бол", 0.5, 0.7, 0.55)},
       false},
      {"final фаер+бол 0.65", true, {tok("фаер", 0.2, 0.5, 0.9), tok("бол", 0.5, 0.7, 0.65)}, true},
      {"partial missing conf", false, {{{"word", "огонь"}, {"start", 0.2}, {"end", 0.7}}}, false},
  };
  for (const auto& c : cases) {
    SpellRecognizer fresh{model, testing::scripted_options(detector, clock)};
    P::speech_ms(fresh) = 1000;
    P::audio_ms(fresh) = 1000;
    const Json data = hypothesis(c.final, c.tokens);
    if (!c.final) {
      ASSERT_TRUE(P::consume(fresh, data, false).empty()) << c.name;
      P::audio_ms(fresh) = 1080;
    }
    ResultBatch results = P::consume(fresh, data, c.final);
    EXPECT_EQ(results.size(), c.reported ? 1u : 0u) << c.name;
    // A final token is decided either way: its audio is dealt with.
    if (c.final) {
      EXPECT_TRUE(P::covers(fresh, 200.0, 700.0)) << c.name;
    }
  }
}

TEST_F(TimedPath, LowFinalConfidenceDecidesTheTokenForGood) {
  const std::vector<Json> tokens = {tok("огонь", 0.2, 0.7, 0.55)};
  EXPECT_TRUE(final_at(1000, final_result(tokens)).empty());
  EXPECT_TRUE(P::covers(r, 200.0, 700.0));
  EXPECT_FALSE(P::reported_any(r));
  const std::vector<Json> confident = {tok("огонь", 0.2, 0.7, 0.95)};
  EXPECT_TRUE(final_at(1020, final_result(confident)).empty());
  for (std::int64_t at = 1040; at <= 1200; at += 20) EXPECT_TRUE(partial_at(at, partial(confident)).empty());
  EXPECT_TRUE(P::pending(r).empty()) << "a decided token gets no clock";
}

// Alias evidence of the raw path for occurrence `index`, and the final call's audio time.
struct EvidenceCase {
  const char* name;
  int index;
  const char* word;
  std::int64_t first, last, at;
  bool suspended;
  bool reported;
};

TEST_F(TimedPath, RawAliasEvidenceLowersTheFinalFloor) {
  const EvidenceCase cases[] = {
      {"span 100, age 300", 0, "вода", 200, 300, 600, false, true},
      {"age 600", 0, "вода", 200, 300, 900, false, false},
      {"raw path suspended", 0, "вода", 200, 300, 600, true, false},
      {"span 79", 0, "вода", 200, 279, 600, false, false},
      {"span 80", 0, "вода", 200, 280, 600, false, true},
      {"age 500", 0, "вода", 200, 300, 800, false, true},
      {"age 501", 0, "вода", 200, 300, 801, false, false},
      {"age 0", 0, "вода", 200, 300, 300, false, true},
      {"last after now", 0, "вода", 200, 320, 300, false, false},
      {"other word", 0, "волна", 200, 300, 600, false, false},
      {"other occurrence", 1, "вода", 200, 300, 600, false, false},
  };
  for (const auto& c : cases) {
    SpellRecognizer fresh{model, testing::scripted_options(detector, clock)};
    P::speech_ms(fresh) = 1000;
    P::audio_ms(fresh) = c.at;
    P::raw_alias_evidence(fresh)[c.index] = {c.word, c.first, c.last};
    P::raw_suspended(fresh) = c.suspended;
    ResultBatch results = P::consume(fresh, final_result({tok("вода", 0.05, 0.25, 0.55)}), true);
    EXPECT_EQ(results.size(), c.reported ? 1u : 0u) << c.name;
  }
}

TEST_F(TimedPath, SpeechFloorDecidesTheTokenWithoutReport) {
  P::speech_ms(r) = 100;
  const Json data = partial({tok("огонь", 0.3, 0.6, 0.9)});
  EXPECT_TRUE(partial_at(1000, data).empty());
  EXPECT_TRUE(partial_at(1080, data).empty());
  EXPECT_TRUE(P::covers(r, 300.0, 600.0));
  P::speech_ms(r) = 120;
  for (std::int64_t at = 1100; at <= 1300; at += 20) EXPECT_TRUE(partial_at(at, data).empty());
  EXPECT_TRUE(final_at(1320, final_result({tok("огонь", 0.3, 0.6, 0.9)})).empty());
  // Re-timed, it is still the same audio; a word after it is new.
  EXPECT_TRUE(final_at(1340, final_result({tok("огонь", 0.3, 0.95, 0.9)})).empty());
  EXPECT_FALSE(P::reported_any(r));
  EXPECT_EQ(final_at(1360, final_result({tok("огонь", 1.0, 1.3, 0.9)})).size(), 1u);
}

// What a final result decides, an ordinary word too, no later hypothesis
// reports again, however the decoder names or re-times it.
TEST_F(TimedPath, FinalResultDecidesItsAudio) {
  EXPECT_TRUE(final_at(1000, final_result({tok("лес", 0.3, 0.6, 0.9)})).empty());
  EXPECT_TRUE(final_at(1020, final_result({tok("вода", 0.3, 0.6, 0.9)})).empty());
  EXPECT_TRUE(final_at(1040, final_result({tok("вода", 0.31, 0.62, 0.9)})).empty());
  EXPECT_EQ(words_of(final_at(1060, final_result({tok("вода", 0.7, 1.0, 0.9)}))), std::vector<std::string>{"вода"});
}

// An ordinary word of a partial hypothesis is the decoder's guess so far,
// however sure: the final result may still put a spell word on its audio.
TEST_F(TimedPath, FinalSpellWordRewritingAnOrdinaryPartialWordIsReported) {
  for (double conf : {0.5, 0.9}) {
    SCOPED_TRACE(conf);
    SpellRecognizer fresh{model, testing::scripted_options(detector, clock)};
    P::speech_ms(fresh) = 1000;
    const Json falls = partial({tok("водопад", 2.91, 3.6, conf)});
    for (std::int64_t at = 3600; at <= 3700; at += 20) {
      P::audio_ms(fresh) = at;
      EXPECT_TRUE(P::consume(fresh, falls, false).empty());
    }
    EXPECT_FALSE(P::covers(fresh, 2910.0, 3600.0));
    P::audio_ms(fresh) = 3720;
    EXPECT_EQ(words_of(P::consume(fresh, final_result({tok("вода", 2.91, 3.6, 0.997)}), true)),
              std::vector<std::string>{"вода"});
    EXPECT_TRUE(P::consume(fresh, final_result({tok("вода", 2.91, 3.6, 0.997)}), true).empty()) << "reported once";
  }
}

// Where a final result was forced by audio that stopped inside speech: tokens
// after the part heard in full are passed over, and the word the decoder
// finished only there needs the plain floor even when heard as an alias.
TEST_F(TimedPath, ForcedEndLimits) {
  struct Case {
    const char* name;
    const char* word;
    double end_s, conf;
    bool reported;
  };
  const FinalLimits limits{.through_ms = 1740.0, .plain_floor_after_ms = 750.0};
  const Case cases[] = {
      {"finished, canonical", "фаербол", 1.74, 0.97, true},
      {"finished, alias under the plain floor", "воздуха", 1.74, 0.64, false},
      {"finished, alias at the plain floor", "воздуха", 1.74, 0.65, true},
      {"beyond what was heard in full", "вода", 1.76, 0.97, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SpellRecognizer fresh{model, testing::scripted_options(detector, clock)};
    P::speech_ms(fresh) = 1000;
    P::audio_ms(fresh) = 1760;
    Json data = final_result({tok("огонь", 0.09, 0.75, 1.0), tok(c.word, 1.02, c.end_s, c.conf)});
    EXPECT_EQ(words_of(P::consume_forced(fresh, data, limits)).size(), c.reported ? 2u : 1u);
  }
  // Outside a forced end the alias keeps its lower floor.
  EXPECT_EQ(words_of(final_at(1760, final_result({tok("воздуха", 1.02, 1.74, 0.55)}))), std::vector<std::string>{"воздух"});
}

struct OverlapCase {
  const char* name;
  std::int64_t origin;
  double duration_s;
  bool reported;
};

TEST_F(TimedPath, OverlapWithARecordedOccurrenceIsStrict) {
  const OverlapCase cases[] = {
      {"100 ms overlapping by 31", 1169, 0.1, false},
      {"100 ms overlapping by 30", 1170, 0.1, true},
      {"zero duration inside", 1100, 0.0, true},
      {"100 ms lying apart", 1300, 0.1, true},
  };
  for (const auto& c : cases) {
    SpellRecognizer fresh{model, testing::scripted_options(detector, clock)};
    P::speech_ms(fresh) = 1000;
    P::audio_ms(fresh) = 2000;
    P::record(fresh).decide({.word = "вода", .variant = "вода", .start_ms = 1000.0, .end_ms = 1200.0, .confidence = 0.4,
                             .spell = true});
    P::set_decoder_origin_ms(fresh, c.origin);
    ResultBatch results = P::consume(fresh, final_result({tok("вода", 0.0, c.duration_s, 0.9)}), true);
    EXPECT_EQ(results.size(), c.reported ? 1u : 0u) << c.name;
  }
}

TEST_F(TimedPath, ThroughLimitLeavesLaterTokensAlone) {
  const std::vector<Json> late = {tok("вода", 0.3, 0.8005, 0.9)};
  EXPECT_TRUE(P::consume(r, partial(late), false, 800.0).empty());
  EXPECT_TRUE(P::pending(r).empty()) << "no clock";
  EXPECT_TRUE(final_at(2000, final_result(late), 800.0).empty());
  EXPECT_FALSE(P::covers(r, 300.0, 800.5)) << "left alone, not decided";
  EXPECT_TRUE(P::committed_words(r).empty());
  EXPECT_EQ(words_of(final_at(2000, final_result({tok("огонь", 0.5, 0.8, 0.9)}), 800.0)),
            std::vector<std::string>{"огонь"});
}

TEST_F(TimedPath, CommittedOccurrenceIsPlacedBeyondTheThroughLimit) {
  P::commit_untimed(r, {"волна"}, 1000.0);
  EXPECT_TRUE(final_at(2000, final_result({tok("волна", 0.85, 0.9, 0.9)}), 800.0).empty());
  ASSERT_EQ(P::record(r).committed().size(), 1u);
  EXPECT_EQ(P::record(r).committed()[0].start_ms, 850.0);
  EXPECT_EQ(P::record(r).committed()[0].end_ms, 900.0);
  EXPECT_EQ(P::record(r).committed_heard_by(), 900.0);
}

TEST_F(TimedPath, OccurrenceCommittedByTheRawPathIsPlacedAndNeverReported) {
  P::commit_untimed(r, {"огонь"}, 1000.0);
  // Held back by a new word before it, the committed occurrence is still placed.
  const Json data = partial({tok("лес", 0.0, 0.2, 0.9), tok("огонь", 0.3, 0.6, 0.5)});
  EXPECT_TRUE(partial_at(1000, data).empty());
  EXPECT_TRUE(partial_at(1100, data).empty());
  ASSERT_EQ(P::record(r).committed().size(), 1u);
  EXPECT_EQ(P::record(r).committed()[0].start_ms, 300.0);
  EXPECT_EQ(P::record(r).committed()[0].end_ms, 600.0);
  EXPECT_EQ(P::pending(r).size(), 1u) << "a clock for лес alone";
  EXPECT_TRUE(final_at(1200, final_result({tok("огонь", 0.3, 0.6, 0.95)})).empty());
  EXPECT_EQ(P::record(r).committed().size(), 1u);
}

// "ураган" and "молния" were reported where the decoder placed them, and the
// raw path took "вода" after them. The decoder then loses the first two and
// hears "вода" and a second "ураган": the placed "ураган" is no word heard a
// second later, so "вода" is the raw path's and only the new "ураган" is reported.
TEST_F(TimedPath, APlacedOccurrenceIsKnownByItsAudioNotByItsOrder) {
  ASSERT_EQ(words_of(final_at(1200, final_result({tok("ураган", 0.1, 0.6, 0.9), tok("молния", 0.6, 1.1, 0.9)}))),
            (std::vector<std::string>{"ураган", "молния"}));
  P::commit_untimed(r, {"вода"}, 1600.0);
  EXPECT_EQ(words_of(final_at(2500, final_result({tok("вода", 1.2, 1.5, 0.9), tok("ураган", 1.8, 2.2, 0.9)}))),
            std::vector<std::string>{"ураган"});
  EXPECT_EQ(P::committed_words(r), (std::vector<std::string>{"ураган", "молния", "вода", "ураган"}));
  EXPECT_EQ(P::record(r).committed()[2].start_ms, 1200.0);
}

// A committed occurrence: placed on [start_ms, end_ms] and reported, or taken
// by the raw path at `raw_at_ms`.
struct Taken {
  const char* word;
  double start_ms = 0.0, end_ms = 0.0;
  double raw_at_ms = 0.0;
};

void take(SpellRecognizer& r, const std::vector<Taken>& taken) {
  for (const Taken& t : taken) {
    if (t.raw_at_ms > 0.0) {
      P::commit_untimed(r, {t.word}, t.raw_at_ms);
      continue;
    }
    const TimedWord w{.word = t.word, .variant = t.word, .start_ms = t.start_ms, .end_ms = t.end_ms, .confidence = 0.9,
                      .spell = true};
    P::record(r).commit_timed(std::span(&w, 1), true);
  }
}

// The raw path took its words without a place, each once heard. A final
// keyword that began after every such one of its word was taken is none of
// them, nor, where it replaces taken words, one on audio none of them can lie on.
TEST_F(TimedPath, AKeywordHeardAfterTheRawPathTookItsWordIsANewOne) {
  struct Case {
    const char* name;
    std::vector<Taken> taken;
    std::vector<Json> heard;  // a final
    std::vector<std::string> reported;
  };
  const Case cases[] = {
      {"the decoder moved a taken word after a later one",
       {{"ураган", 0, 0, 1000}, {"молния", 0, 0, 1500}, {"вода", 0, 0, 3200}},
       {tok("вода", 1.95, 2.5, 0.9), tok("ураган", 2.8, 3.3, 0.9)},
       {"ураган"}},
      {"new words in place of taken ones",
       {{"вода", 500, 800}, {"воздух", 1000, 1300}, {"вода", 0, 0, 1400}, {"молния", 2500, 2900}},
       {tok("вода", 0.5, 0.8, 0.9), tok("электро", 1.5, 1.9, 0.9), tok("вода", 1.95, 2.3, 0.9),
        tok("молния", 2.5, 2.9, 0.9)},
       {"электро", "вода"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    P::record(r).clear();
    take(r, c.taken);
    EXPECT_EQ(words_of(final_at(3500, final_result(c.heard))), c.reported);
  }
}

// A partial's times may still move, so a keyword in place of committed words
// is new there only where their sure places share none of its audio, or only
// an edge while another keyword holds them: the decoder first misheard "мама
// файер" as two spell words and then heard "вода" after them, and a word
// between two placed ones is new too. One in place of its own word is that
// word re-timed, and two that each share most of a placed word's audio are
// that word heard again.
TEST_F(TimedPath, APartialKeywordApartFromTheWordsItMayReplaceIsNew) {
  struct Case {
    const char* name;
    std::vector<Taken> taken;
    std::vector<Json> heard;  // a partial, held
    std::vector<std::string> reported;
  };
  const Case cases[] = {
      {"in place of two placed words",
       {{"воздух", 880, 1300}, {"фаербол", 1300, 1690}, {"молния", 0, 0, 3300}},
       {tok("вода", 1.87, 2.44, 0.9), tok("молния", 2.44, 3.01, 0.9)},
       {"вода"}},
      {"in place of a placed word it shares audio with",
       {{"воздух", 880, 1300}, {"фаербол", 1300, 1900}, {"молния", 0, 0, 3300}},
       {tok("вода", 1.87, 2.44, 0.9), tok("молния", 2.44, 3.01, 0.9)},
       {}},
      {"in place of its own word, re-timed", {{"вода", 2180, 2690}, {"молния", 0, 0, 3300}},
       {tok("вода", 1.53, 1.91, 0.9), tok("молния", 2.44, 3.01, 0.9)},
       {}},
      {"between two placed words", {{"воздух", 880, 1300}, {"молния", 2440, 3010}},
       {tok("воздух", 0.88, 1.3, 0.9), tok("вода", 1.87, 2.44, 0.9), tok("молния", 2.44, 3.01, 0.9)},
       {"вода"}},
      {"between two placed words, on the edge of one that its keyword holds", {{"воздух", 880, 1900}, {"молния", 2440, 3010}},
       {tok("воздух", 0.88, 1.9, 0.9), tok("вода", 1.87, 2.44, 0.9), tok("молния", 2.44, 3.01, 0.9)},
       {"вода"}},
      {"on the edge of a placed word that another keyword holds",
       {{"электро", 100, 400}, {"волна", 480, 750}, {"воздух", 870, 1590}},
       {tok("электро", 0.1, 0.4, 0.9), tok("молния", 0.74, 1.26, 0.9), tok("молния", 1.35, 2.1, 0.9)},
       {"молния"}},
      {"a placed word heard again as two", {{"электро", 100, 400}, {"воздух", 870, 1590}},
       {tok("электро", 0.1, 0.4, 0.9), tok("вода", 0.87, 1.2, 0.9), tok("огонь", 1.2, 1.59, 0.9)},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    P::record(r).clear();
    take(r, c.taken);
    std::vector<std::string> reported;
    for (std::int64_t at = 3400; at <= 3500; at += 20) {
      for (const std::string& word : words_of(partial_at(at, partial(c.heard)))) reported.push_back(word);
    }
    EXPECT_EQ(reported, c.reported);
  }
}

// A hypothesis that re-times a placed word moves it only where most of its
// audio lies: a placement sharing less is a neighbour of the same name, and a
// word moved onto a neighbour step by step would take that one's identity.
TEST_F(TimedPath, APlacedOccurrenceMovesOnlyOntoMostOfItsAudio) {
  struct Case {
    double start_s, end_s;
    double placed_start_ms;
  };
  const Case cases[] = {{1.3, 1.8, 1000.0}, {1.2, 1.6, 1200.0}, {0.9, 1.45, 900.0}};
  for (const Case& c : cases) {
    P::record(r).clear();
    ASSERT_EQ(words_of(final_at(2000, final_result({tok("ураган", 1.0, 1.5, 0.9)}))), std::vector<std::string>{"ураган"});
    EXPECT_TRUE(final_at(2100, final_result({tok("ураган", c.start_s, c.end_s, 0.9)})).empty()) << c.start_s;
    ASSERT_EQ(P::record(r).committed().size(), 1u) << c.start_s;
    EXPECT_EQ(P::record(r).committed()[0].start_ms, c.placed_start_ms) << c.start_s;
  }
}

// The raw path took "огонь"; a partial the decoder doubts puts it on the next
// word's audio, and a surer one then hears it where it was said. The doubted
// place was only a guess: the occurrence moves there, and is not heard twice.
TEST_F(TimedPath, AKeywordTheDecoderDoubtsOnlyGuessesWhereAnOccurrenceLies) {
  P::commit_untimed(r, {"огонь"}, 1500.0);
  EXPECT_TRUE(partial_at(1600, partial({tok("огонь", 1.3, 1.5, 0.3)})).empty());
  ASSERT_EQ(P::record(r).committed()[0].start_ms, 1300.0);
  const Json heard = partial({tok("огонь", 0.9, 1.25, 0.9)});
  for (std::int64_t at = 1700; at <= 1900; at += 20) EXPECT_TRUE(partial_at(at, heard).empty()) << at;
  EXPECT_TRUE(final_at(2000, final_result({tok("огонь", 0.9, 1.25, 0.9)})).empty());
  ASSERT_EQ(P::record(r).committed().size(), 1u);
  EXPECT_EQ(P::record(r).committed()[0].start_ms, 900.0);
}

TEST_F(TimedPath, FinalResultReportsTwoNewSpellWordsInTokenOrder) {
  ResultBatch results =
      final_at(2000, final_result({tok("огонь", 0.1, 0.4, 0.9), tok("лес", 0.5, 0.7, 0.9), tok("воды", 0.8, 1.1, 0.8)}));
  EXPECT_EQ(words_of(results), (std::vector<std::string>{"огонь", "вода"}));
  EXPECT_EQ(P::committed_words(r), (std::vector<std::string>{"огонь", "вода"}));
  EXPECT_TRUE(P::reported_any(r));
  for (auto [start, end] : {std::pair{100.0, 400.0}, {500.0, 700.0}, {800.0, 1100.0}}) EXPECT_TRUE(P::covers(r, start, end));
}

// The prefix keeps the words the paths took, whatever a later hypothesis
// calls them; a report after them extends it.
TEST_F(TimedPath, PrefixKeepsItsWordsAndReportsExtendIt) {
  P::audio_ms(r) = 2000;
  P::commit_untimed(r, {"огонь"}, 300.0);
  ResultBatch results = P::consume(r, final_result({tok("ураган", 0.1, 0.25, 0.9), tok("вода", 0.8, 1.1, 0.8)}), true);
  EXPECT_EQ(words_of(results), std::vector<std::string>{"вода"});
  EXPECT_EQ(P::committed_words(r), (std::vector<std::string>{"огонь", "вода"}));
}

TEST_F(TimedPath, TimedResultRecord) {
  P::set_decoder_origin_ms(r, 40);
  clock->now = 1000.5;
  P::last_capture(r) = 1000.25;
  ResultBatch results = final_at(800, final_result({tok("Огня", 0.2, 0.56, 0.98766)}));
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(write_json(to_json(results[0])),
            R"({"accepted": true, "word": "огонь", "text": "огонь", "candidate": "огонь", "confidence": 0.9877, )"
            R"("full_confidence": 0.9877, "latency_ms": 450.0, "audio_latency_ms": 200.0, "word_start_ms": 240.0, )"
            R"("word_end_ms": 600.0, "emitted_audio_ms": 800, "source": "final", "reason": ""})");
}

struct DelayCase {
  const char* name;
  double end_s;
  std::optional<double> last_capture;
  double audio_latency, latency;
};

TEST_F(TimedPath, AudioAndQueueDelay) {
  const DelayCase cases[] = {
      {"word end before now", 0.6, std::nullopt, 200.0, 200.0},
      {"word end after now", 0.9, std::nullopt, 0.0, 0.0},
      {"frame waited 250 ms", 0.6, 1000.25, 200.0, 450.0},
      {"capture time in the future", 0.6, 1001.0, 200.0, 200.0},
      {"latency tie rounds to even", 0.799875, std::nullopt, 0.12, 0.12},
  };
  for (const auto& c : cases) {
    int reads = 0;
    auto options = testing::scripted_options(detector, clock);
    options.clock = [&reads] {
      ++reads;
      return 1000.5;
    };
    SpellRecognizer fresh{model, options};
    P::speech_ms(fresh) = 1000;
    P::audio_ms(fresh) = 800;
    P::last_capture(fresh) = c.last_capture;
    ResultBatch results = P::consume(fresh, final_result({tok("вода", 0.5, c.end_s, 0.9)}), true);
    ASSERT_EQ(results.size(), 1u) << c.name;
    EXPECT_EQ(results[0].audio_latency_ms, c.audio_latency) << c.name;
    EXPECT_EQ(results[0].latency_ms, c.latency) << c.name;
    EXPECT_LE(reads, 1) << c.name;
  }
}

struct Keyword {
  const char* word;
  double start_ms;
};

struct ReconcileCase {
  std::vector<std::string> committed;
  std::vector<Keyword> words;
  // Per keyword: the index of the committed occurrence it is, r(ewritten: dealt
  // with), m (new among the committed ones), a (new after them).
  const char* places;
};

// The committed occurrences were all heard by audio time 1000. A word that the
// decoder rewrote or inserted among them and that starts before that may be
// their audio heard anew and stays consumed; one that starts at 1000 or later
// was said after them and is new, among them or, after the last of those the
// hypothesis still holds or rewrote, after them all.
TEST_F(TimedPath, ReconcileCommitted) {
  const ReconcileCase cases[] = {
      {{}, {{"огонь", 0}}, "a"},
      {{"огонь"}, {{"огонь", 0}, {"вода", 1200}}, "0a"},
      {{"огонь"}, {{"огонь", 0}, {"огонь", 1200}}, "0a"},
      {{"огонь"}, {{"вода", 0}}, "r"},
      {{"огонь"}, {{"вода", 1200}}, "a"},
      {{"огонь"}, {{"вода", 0}, {"огонь", 400}}, "r0"},
      {{"огонь"}, {}, ""},
      {{"огонь"}, {{"вода", 0}, {"ураган", 1200}}, "ra"},
      {{"огонь", "вода"}, {{"огонь", 0}}, "0"},
      {{"огонь", "вода"}, {{"вода", 500}, {"волна", 1200}}, "1a"},
      {{"огонь", "вода"}, {{"огонь", 0}, {"волна", 500}}, "0r"},
      {{"огонь", "вода"}, {{"огонь", 0}, {"волна", 1000}}, "0a"},
      // Taken without a place by audio time 1000, an occurrence is no word begun later.
      {{"огонь"}, {{"огонь", 1200}}, "a"},
      {{"огонь", "вода"}, {{"волна", 1000}, {"вода", 1300}}, "aa"},
      {{"огонь", "вода"}, {{"огонь", 0}, {"волна", 300}, {"вода", 600}, {"ураган", 1200}}, "0r1a"},
      {{"вода"}, {{"огонь", 0}, {"волна", 500}}, "rr"},
      {{"вода"}, {{"огонь", 0}, {"волна", 1200}}, "ra"},
      {{"огонь", "фаербол", "огонь", "огонь"}, {{"огонь", 0}, {"огонь", 400}, {"огонь", 800}}, "23a"},
      // The decoder lost a committed word: the occurrences after it keep their
      // own places, and the word after them is new after the prefix.
      {{"огонь", "волна", "фаербол"}, {{"огонь", 0}, {"фаербол", 500}, {"фаербол", 1200}}, "02a"},
  };
  for (const auto& c : cases) {
    P::record(r).clear();
    P::commit_untimed(r, c.committed, 1000.0);
    std::vector<TimedWord> keywords;
    std::string shown;
    for (const Keyword& k : c.words) {
      keywords.push_back({.word = k.word, .variant = k.word, .start_ms = k.start_ms, .end_ms = k.start_ms + 300,
                          .confidence = 0.9, .spell = true});
      shown += std::string(" ") + k.word + "@" + std::to_string(static_cast<int>(k.start_ms));
    }
    EXPECT_EQ(P::reconcile_committed(r, keywords), c.places) << ::testing::PrintToString(c.committed) << " ->" << shown;
  }
}

// Its audio is dealt with, but the committed word keeps its own name and no place.
TEST_F(TimedPath, RewrittenCommittedOccurrenceStaysConsumed) {
  P::commit_untimed(r, {"огонь"}, 400.0);
  EXPECT_TRUE(final_at(2000, final_result({tok("вода", 0.1, 0.4, 0.9)})).empty());
  EXPECT_TRUE(P::covers(r, 100.0, 400.0));
  ASSERT_EQ(P::record(r).committed().size(), 1u);
  EXPECT_EQ(P::record(r).committed()[0].word, "огонь");
  EXPECT_FALSE(P::record(r).committed()[0].placed());
}

// "огонь" and "волна" were reported where a partial placed them; the decoder
// then hears "вол" and a second "огонь" mostly after "волна". A partial, read
// word by word as it grows, keeps such a rewrite consumed; the final, read
// whole, finds the second "огонь" apart from every committed place: new.
TEST_F(TimedPath, FinalWordApartFromTheRewrittenPlacesIsNew) {
  const Json heard = partial({tok("огонь", 0.1, 0.4, 0.9), tok("волна", 0.5, 0.9, 0.9)});
  for (std::int64_t at = 1000; at < 1080; at += 20) partial_at(at, heard);
  ASSERT_EQ(words_of(partial_at(1080, heard)), (std::vector<std::string>{"огонь", "волна"}));
  const std::vector<Json> rewritten = {tok("огонь", 0.1, 0.4, 0.9), tok("вол", 0.5, 0.8, 0.9), tok("огонь", 0.82, 1.2, 0.9)};
  for (std::int64_t at = 1400; at <= 1600; at += 20) EXPECT_TRUE(partial_at(at, partial(rewritten)).empty()) << at;
  EXPECT_EQ(words_of(final_at(1620, final_result(rewritten))), std::vector<std::string>{"огонь"});
  EXPECT_TRUE(P::covers(r, 820.0, 1200.0));
}

// "огонь" was reported; the decoder then hears that audio as "вода", and the
// player goes on with "ураган": only "ураган" is new.
TEST_F(TimedPath, WordSaidAfterARetractedOneIsReportedOnce) {
  ASSERT_EQ(words_of(final_at(600, final_result({tok("огонь", 0.1, 0.4, 0.9)}))), std::vector<std::string>{"огонь"});
  EXPECT_EQ(P::record(r).committed_heard_by(), 400.0);
  const Json retracted = partial({tok("вода", 0.1, 0.4, 0.9), tok("ураган", 0.7, 1.0, 0.9)});
  EXPECT_TRUE(partial_at(1100, retracted).empty());
  EXPECT_EQ(words_of(partial_at(1180, retracted)), std::vector<std::string>{"ураган"});
  EXPECT_EQ(P::committed_words(r), (std::vector<std::string>{"огонь", "ураган"}));
  EXPECT_TRUE(final_at(1400, final_result({tok("вода", 0.1, 0.4, 0.9), tok("ураган", 0.7, 1.0, 0.9)})).empty());
}

// The raw path took "огонь" and "ураган"; the decoder now hears "воздух" on
// ураган's audio and a second "воздух" after it, which is new and extends the
// prefix. The next hypothesis pairs the appended word, by order, with the
// rewritten token: the appended one keeps its place, and is not new again.
TEST_F(TimedPath, WordAppendedAfterARewriteIsReportedOnce) {
  P::commit_untimed(r, {"огонь", "ураган"}, 1000.0);
  const Json heard =
      partial({tok("огонь", 0.1, 0.4, 0.9), tok("воздух", 0.5, 0.9, 0.9), tok("воздух", 1.1, 1.5, 0.9)});
  std::vector<std::string> reported;
  for (std::int64_t at = 1600; at <= 2000; at += 20) {
    for (const std::string& word : words_of(partial_at(at, heard))) reported.push_back(word);
  }
  EXPECT_EQ(reported, std::vector<std::string>{"воздух"});
  EXPECT_EQ(P::committed_words(r), (std::vector<std::string>{"огонь", "ураган", "воздух"}));
}

// The raw path committed "огонь" at audio time 800 without word times; a word
// that starts before that may be its audio rewritten, one that starts later is new.
TEST_F(TimedPath, WordAfterARawCommitIsNewAndItsRewriteIsNot) {
  P::commit_untimed(r, {"огонь"}, 800.0);
  EXPECT_EQ(words_of(final_at(1500, final_result({tok("вода", 0.2, 0.5, 0.9), tok("волна", 0.85, 1.2, 0.9)}))),
            std::vector<std::string>{"волна"});
}

// A spell word the decoder split in two ("фаер" "бол") is reported once, under
// its own name, once the merged token is stable; the same hypothesis seen on
// later frames reports nothing more.
TEST_F(TimedPath, ASplitSpellWordIsReportedOnceWhenStable) {
  const Json data = partial({tok("фаер", 0.5, 0.7, 0.9), tok("бол", 0.7, 0.9, 0.9)});
  ResultBatch reported;
  for (std::int64_t at = 1000; at <= 1300; at += 20)
    for (SpellResult& result : partial_at(at, data)) reported.push_back(result);
  ASSERT_EQ(reported.size(), 1u);
  EXPECT_EQ(reported[0].word, "фаербол");
  EXPECT_EQ(reported[0].source, "partial");
  EXPECT_EQ(reported[0].word_end_ms, 900.0);
}

}  // namespace
}  // namespace voice
