#include <functional>
#include <map>
#include <set>
#include <tuple>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "recognition/recognizer.h"
#include "recognition/recognizer_probe.h"
#include "recognition/scripted_decoder.h"

namespace voice {
namespace {

using P = RecognizerProbe;
using testing::DecoderScript;
using testing::DecoderStep;
using testing::DetectorScript;
using testing::FakeClock;
using testing::ScriptedModel;

Json untimed(const std::string& text) { return {{"partial", text}}; }

struct Report {
  std::int64_t at;
  std::string word;
  std::int64_t latency;
  bool operator==(const Report&) const = default;
};

void PrintTo(const Report& r, std::ostream* os) { *os << r.word << "@" << r.at << " after " << r.latency; }

class RawPath : public ::testing::Test {
 protected:
  RawPath() { renew(); }

  // A fresh recognizer that has heard plenty of speech.
  void renew() {
    rec = std::make_unique<SpellRecognizer>(model, testing::scripted_options(detector, clock));
    P::speech_ms(*rec) = 1000;
  }

  ResultBatch raw_at(std::int64_t at, const std::string& text) {
    P::audio_ms(*rec) = at;
    return P::consume_raw(*rec, untimed(text));
  }
  // One hypothesis per 20 ms frame from audio time `from`; every report made.
  std::vector<Report> run(const std::vector<std::string>& frames, std::int64_t from = 1000) {
    std::vector<Report> reports;
    for (std::size_t i = 0; i < frames.size(); ++i) {
      for (const auto& result : raw_at(from + 20 * static_cast<std::int64_t>(i), frames[i])) {
        reports.push_back({result.emitted_audio_ms, result.word, static_cast<std::int64_t>(result.latency_ms)});
      }
    }
    return reports;
  }

  ScriptedModel model;
  std::shared_ptr<DetectorScript> detector = std::make_shared<DetectorScript>();
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  std::unique_ptr<SpellRecognizer> rec;
};

std::vector<std::string> repeat(const std::string& text, int frames) { return std::vector<std::string>(frames, text); }

std::vector<std::string> operator+(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

struct StabilityCase {
  const char* name;
  std::vector<std::string> frames;  // from audio time 1000, one per 20 ms
  std::vector<Report> reports;
};

TEST_F(RawPath, OccurrenceMustHoldItsIndexAndWord) {
  const StabilityCase cases[] = {
      {"огонь alone", repeat("огонь", 20), {{1260, "огонь", 260}}},
      {"воздух at the end keeps 260", repeat("воздух", 20), {{1260, "воздух", 260}}},
      {"молния at the end waits 520", repeat("молния", 30), {{1520, "молния", 520}}},
      {"молния followed by a word at 1300", repeat("молния", 15) + repeat("молния лес", 3), {{1300, "молния", 300}}},
      {"earlier unstable word holds back a stable one",
       repeat("волна огонь", 6) + repeat("вода огонь", 20),
       {{1380, "вода", 260}, {1380, "огонь", 380}}},
      {"non-spell word inserted and dropped keeps the clock",
       repeat("огонь", 5) + repeat("лес огонь", 5) + repeat("огонь", 10),
       {{1260, "огонь", 260}}},
      {"spell word inserted before restarts the clock",
       repeat("огонь", 5) + repeat("вода огонь", 20),
       {{1360, "вода", 260}, {1360, "огонь", 260}}},
      {"spell word dropped before restarts the clock",
       repeat("вода огонь", 6) + repeat("огонь", 20),
       {{1380, "огонь", 260}}},
      {"word changes at its index", repeat("огонь", 6) + repeat("вода", 20), {{1380, "вода", 260}}},
      {"fireball halves are one occurrence", repeat("фаер бол", 30), {{1520, "фаербол", 520}}},
      {"fireball halves before another word", repeat("Фаер бал огонь", 20),
       {{1260, "фаербол", 260}, {1260, "огонь", 260}}},
      {"ё and upper case", repeat("ОГНЁМ", 20), {{1260, "огонь", 260}}},
      {"no spell word", repeat("лес поле", 30), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    renew();
    EXPECT_EQ(run(c.frames), c.reports);
  }
}

TEST_F(RawPath, SpeechFloorHoldsBackUntilReached) {
  P::speech_ms(*rec) = 100;
  EXPECT_TRUE(run(repeat("вода огонь", 21)).empty());  // through 1400
  P::speech_ms(*rec) = 120;
  EXPECT_EQ(run({"вода огонь"}, 1420), (std::vector<Report>{{1420, "вода", 420}, {1420, "огонь", 420}}));
}

TEST_F(RawPath, RawResultRecord) {
  ResultBatch results;
  for (std::int64_t at = 1000; at <= 1260; at += 20) results = raw_at(at, "лес огонь поле");
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(write_json(to_json(results[0])),
            R"({"accepted": true, "word": "огонь", "text": "огонь", "candidate": "огонь", "confidence": 0.0, )"
            R"("confidence_available": false, "latency_ms": 260, "audio_latency_ms": null, "word_start_ms": null, )"
            R"("word_end_ms": null, "emitted_audio_ms": 1260, "source": "stable_raw_partial", )"
            R"("latency_basis": "hypothesis stability; not acoustic word-end", "reason": ""})");
  EXPECT_TRUE(P::reported_any(*rec));
  EXPECT_EQ(P::committed_words(*rec), std::vector<std::string>{"огонь"});
}

TEST_F(RawPath, CommittedOccurrencesAreSkippedWithoutClockOrEvidence) {
  P::commit_untimed(*rec, {"огонь"}, 900.0);
  EXPECT_TRUE(raw_at(1000, "огня вода").empty());
  EXPECT_TRUE(P::raw_alias_evidence(*rec).empty());
  ASSERT_EQ(P::raw_pending(*rec).size(), 1u);
  EXPECT_EQ(P::raw_pending(*rec).begin()->first, std::make_pair(1, std::string("вода")));
  EXPECT_EQ(P::raw_pending(*rec).begin()->second.since, 1000);
  EXPECT_EQ(run(repeat("огонь вода", 14), 1020), (std::vector<Report>{{1260, "вода", 260}}));
  EXPECT_EQ(P::committed_words(*rec), (std::vector<std::string>{"огонь", "вода"}));
  EXPECT_FALSE(P::raw_suspended(*rec));
}

TEST_F(RawPath, RewrittenPrefixSuspendsThePathWhileItLasts) {
  const char* rewrites[] = {"вода огонь", "", "лес", "вода"};
  for (const char* rewrite : rewrites) {
    SCOPED_TRACE(rewrite);
    renew();
    EXPECT_EQ(run(repeat("огня", 14)), (std::vector<Report>{{1260, "огонь", 260}}));
    EXPECT_FALSE(P::raw_alias_evidence(*rec).empty());
    EXPECT_TRUE(run(repeat(rewrite, 5), 1280).empty());
    EXPECT_TRUE(P::raw_suspended(*rec));
    EXPECT_TRUE(P::raw_pending(*rec).empty());
    EXPECT_TRUE(P::raw_alias_evidence(*rec).empty());
    EXPECT_EQ(P::committed_words(*rec), std::vector<std::string>{"огонь"});
    // Beginning with the committed word again ends it; the next word's clock
    // starts then, not when the rewrite began.
    EXPECT_EQ(run(repeat("огонь воды", 40), 1380), (std::vector<Report>{{1640, "вода", 260}}));
    EXPECT_FALSE(P::raw_suspended(*rec));
    EXPECT_EQ(P::committed_words(*rec), (std::vector<std::string>{"огонь", "вода"}));
  }
}

// While the decoder disagrees with the committed words, a word it hears after
// all of them is still new, and is taken once, but only when it has held its
// place for longer: the decoder is changing its mind.
TEST_F(RawPath, WordsHeardAfterARewrittenPrefixAreNew) {
  EXPECT_EQ(run(repeat("огня вода", 14)), (std::vector<Report>{{1260, "огонь", 260}, {1260, "вода", 260}}));
  EXPECT_TRUE(run(repeat("волна вода", 5), 1280).empty());
  EXPECT_TRUE(run(repeat("волна вода воздух лес", 24), 1380).empty());
  EXPECT_EQ(run(repeat("волна вода воздух лес", 2), 1860), (std::vector<Report>{{1880, "воздух", 500}}));
  EXPECT_TRUE(P::raw_suspended(*rec));
  EXPECT_TRUE(run(repeat("волна вода воздух лес", 10), 1900).empty());
  EXPECT_TRUE(run(repeat("волна вода ураган воздух лес", 30), 2100).empty()) << "inserted among the committed words";
  EXPECT_TRUE(run(repeat("волна ураган", 30), 2700).empty()) << "no committed word to follow";
  EXPECT_EQ(P::committed_words(*rec), (std::vector<std::string>{"огонь", "вода", "воздух"}));
}

// The timed path took a second "огонь" that the raw hypothesis never held.
// Past the last committed word the hypothesis still holds, a word where it
// had not yet reached when that was taken is new; one it held then may be
// the decoder hearing the taken audio anew.
TEST_F(RawPath, AWordThePrefixDidNotReachIsNewThoughTheDecoderDroppedATakenOne) {
  const std::pair<const char*, std::vector<Report>> cases[] = {
      {"огонь лес кот дом вода", {{1840, "вода", 500}}},
      {"огонь лес вода", {}},
      {"огонь вода кот дом", {}},
  };
  for (const auto& [text, reports] : cases) {
    SCOPED_TRACE(text);
    renew();
    EXPECT_EQ(run(repeat("огонь", 14)), (std::vector<Report>{{1260, "огонь", 260}}));
    run(repeat("огонь лес кот", 2), 1280);
    const TimedWord second{.word = "огонь", .variant = "огонь", .start_ms = 900, .end_ms = 1200, .confidence = 1.0,
                           .spell = true};
    P::record(*rec).commit_timed(std::span(&second, 1), true);
    run(repeat("огонь лес кот", 1), 1320);
    EXPECT_EQ(run(repeat(text, 26), 1340), reports);
  }
}

// The timed path took "воздух" in its place while unsure of it, without the
// raw path's word: the raw hypothesis follows the prefix whether it holds that
// word or not, and a word after it is new either way.
TEST_F(RawPath, AnUnsureWordBindsTheHypothesisOnlyWhereItHoldsIt) {
  const std::pair<const char*, std::vector<Report>> cases[] = {
      {"огонь вода", {{1260, "вода", 260}}},
      {"огонь воздух вода", {{1260, "вода", 260}}},
      {"огонь воздух", {}},
      {"огонь", {}},
  };
  for (const auto& [text, reports] : cases) {
    SCOPED_TRACE(text);
    renew();
    P::commit_untimed(*rec, {"огонь"}, 900.0);
    const TimedWord unsure{.word = "воздух", .variant = "воздух", .start_ms = 500, .end_ms = 800, .confidence = 0.3};
    P::record(*rec).commit_unsure(std::span(&unsure, 1));
    EXPECT_EQ(run(repeat(text, 14)), reports);
    EXPECT_FALSE(P::raw_suspended(*rec));
  }
}

// The heard variant per frame (audio time, text) and the evidence left.
struct EvidenceCase {
  const char* name;
  std::vector<std::pair<std::int64_t, std::string>> frames;
  std::map<int, std::tuple<std::string, std::int64_t, std::int64_t>> evidence;
};

TEST_F(RawPath, AliasEvidenceRuns) {
  using E = std::tuple<std::string, std::int64_t, std::int64_t>;
  const EvidenceCase cases[] = {
      {"one canonical call between keeps the run",
       {{200, "огня"}, {220, "огня"}, {240, "огонь"}, {260, "огня"}},
       {{0, E{"огонь", 200, 260}}}},
      {"two canonical calls break it", {{200, "огня"}, {220, "огонь"}, {240, "огонь"}, {260, "огня"}},
       {{0, E{"огонь", 260, 260}}}},
      {"kept when the variant turns canonical", {{200, "огня"}, {220, "огня"}, {240, "огонь"}, {260, "огонь"}},
       {{0, E{"огонь", 200, 220}}}},
      {"pruned when the word at its index changes", {{200, "огня"}, {220, "вода"}}, {}},
      {"pruned when the hypothesis has fewer spell words", {{200, "лес огня"}, {220, "лес"}}, {}},
      {"shifted occurrence starts afresh", {{200, "огня"}, {220, "вада огня"}},
       {{0, E{"вода", 220, 220}}, {1, E{"огонь", 220, 220}}}},
      {"fireball halves are no alias", {{200, "фаер бол"}, {220, "файер бал"}}, {}},
      {"every listed spelling is an alias", {{200, "молнии электра"}},
       {{0, E{"молния", 200, 200}}, {1, E{"электро", 200, 200}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    renew();
    P::speech_ms(*rec) = 0;
    for (const auto& [at, text] : c.frames) raw_at(at, text);
    std::map<int, E> evidence;
    for (const auto& [index, entry] : P::raw_alias_evidence(*rec)) evidence[index] = {entry.word, entry.first_ms, entry.last_ms};
    EXPECT_EQ(evidence, c.evidence);
  }
}

// ---- Both paths through feed(), the raw path reading each frame first.

Json timed_tokens(double conf, const std::vector<std::tuple<const char*, double, double>>& words) {
  Json tokens = Json::array();
  std::string text;
  for (const auto& [word, start, end] : words) {
    tokens.push_back({{"conf", conf}, {"end", end}, {"start", start}, {"word", word}});
    text += (text.empty() ? "" : " ") + std::string(word);
  }
  return {{"partial", text}, {"partial_result", tokens}};
}

Json as_final(const Json& timed) { return {{"result", timed["partial_result"]}, {"text", timed["partial"]}}; }

class BothPaths : public ::testing::Test {
 protected:
  // Starts a segment on two voiced frames and feeds voiced frames until the
  // script's steps run out; step k is read at audio time 20 × (k + 1).
  std::vector<Report> run(DecoderScript script) {
    const std::size_t steps = script.steps.size();
    model.scripts.push_back(std::move(script));
    detector->voiced = true;
    std::vector<Report> reports;
    for (std::size_t k = 0; k < steps; ++k) {
      const PcmFrame frame = lost_steps.contains(k) ? PcmFrame{} : testing::numbered_frame(static_cast<int>(k));
      for (const auto& result : recognizer.feed(frame)) {
        reports.push_back({result.emitted_audio_ms, result.word, static_cast<std::int64_t>(result.latency_ms)});
        sources.push_back(result.source);
      }
      if (after_step) after_step(k);
    }
    for (const auto& result : recognizer.finish()) {
      reports.push_back({-1, result.word, 0});
      sources.push_back(result.source);
    }
    return reports;
  }
  std::function<void(std::size_t)> after_step;  // runs after each step's frame
  std::set<std::size_t> lost_steps;              // steps whose frame is all zeros: a dropout

  static void fill(DecoderScript& script, std::size_t from, std::size_t to, const DecoderStep& step) {
    if (script.steps.size() < to) script.steps.resize(to);
    for (std::size_t k = from; k < to; ++k) script.steps[k] = step;
  }

  ScriptedModel model;
  std::shared_ptr<DetectorScript> detector = std::make_shared<DetectorScript>();
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  SpellRecognizer recognizer{model, testing::scripted_options(detector, clock)};
  std::vector<std::string> sources;
};

TEST_F(BothPaths, RawPathReportsWhatTheTimedPathHoldsBackAndTheEndpointAddsNothing) {
  const Json fire = timed_tokens(0.6, {{"огонь", 0.1, 0.4}});
  DecoderScript script;
  fill(script, 2, 30, {.untimed = untimed("огонь").dump(), .timed = fire.dump()});
  fill(script, 30, 31, {.endpoint = true, .result = as_final(fire).dump()});
  // The next utterance starts from an empty committed prefix.
  fill(script, 31, 50, {.untimed = untimed("вода").dump()});
  const auto reports = run(script);
  // First seen at step 2 (audio 60), reported at 320; "вода" first seen at 640.
  EXPECT_EQ(reports, (std::vector<Report>{{320, "огонь", 260}, {900, "вода", 260}}));
  EXPECT_EQ(sources, (std::vector<std::string>{"stable_raw_partial", "stable_raw_partial"}));
}

TEST_F(BothPaths, SkipSetRecordsTheRawCommittedOccurrenceInTheSameFrame) {
  bool checked = false;
  after_step = [&](std::size_t k) {
    if (k != 15) return;  // the frame of the raw report, audio 320
    checked = true;
    ASSERT_EQ(P::record(recognizer).committed().size(), 1u);
    EXPECT_EQ(P::record(recognizer).committed()[0].start_ms, 100.0);
    EXPECT_EQ(P::record(recognizer).committed()[0].end_ms, 400.0);
  };
  DecoderScript script;
  fill(script, 2, 20, {.untimed = untimed("огонь").dump(), .timed = timed_tokens(0.6, {{"огонь", 0.1, 0.4}}).dump()});
  EXPECT_EQ(run(script), (std::vector<Report>{{320, "огонь", 260}}));
  EXPECT_TRUE(checked);
}

TEST_F(BothPaths, WordTakenByTheTimedPathIsNeverReportedByTheRawPath) {
  DecoderScript script;
  fill(script, 2, 60, {.untimed = untimed("огонь").dump(), .timed = timed_tokens(0.9, {{"огонь", 0.1, 0.4}}).dump()});
  const auto reports = run(script);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].at, 140);
  EXPECT_EQ(sources[0], "partial");
}

// The untimed reading of a decoder state is quicker but cruder than the timed
// one; where the two hear different words, the decoder has not made up its
// mind, and the timed word waits as one below its floor does: for the untimed
// reading to come round to it, and past its hold for the final. A fireball
// half in its place is the fireball heard in part.
TEST_F(BothPaths, ATimedWordThatTheUntimedReadingHearsOtherwiseWaits) {
  const Json water = timed_tokens(0.9, {{"вода", 0.1, 0.4}});
  const Json fireball = timed_tokens(0.9, {{"фаер", 0.1, 0.25}, {"бол", 0.25, 0.4}});
  struct Case {
    const char* name;
    const Json& timed;          // every step from 2 on, and the endpoint's result
    const char* untimed_first;  // steps 2..9, audio 60..200
    const char* untimed_then;   // steps 10..59; the endpoint at step 60, audio 1220
    const char* final_word;     // its one word, or the timed one's
    std::vector<Report> reports;
    std::vector<std::string> sources;
  };
  const Case cases[] = {
      {"both readings hear it", water, "вода", "вода", nullptr, {{140, "вода", 0}}, {"partial"}},
      {"the untimed reading comes round to it", water, "водопад", "вода", nullptr, {{220, "вода", 0}}, {"partial"}},
      {"it never does, and the final hears it", water, "водопад", "водопад", nullptr, {{1220, "вода", 820}}, {"final"}},
      {"it never does, and the final hears the other word", water, "водопад", "водопад", "водопад", {}, {}},
      {"a fireball whose first half the untimed reading holds", fireball, "фаер кот", "фаер кот", nullptr,
       {{140, "фаербол", 0}}, {"partial"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    recognizer.reset();
    sources.clear();
    const Json final_result = as_final(c.final_word ? timed_tokens(0.9, {{c.final_word, 0.1, 0.4}}) : c.timed);
    DecoderScript script;
    fill(script, 2, 10, {.untimed = untimed(c.untimed_first).dump(), .timed = c.timed.dump()});
    fill(script, 10, 60, {.untimed = untimed(c.untimed_then).dump(), .timed = c.timed.dump()});
    fill(script, 60, 61, {.endpoint = true, .result = final_result.dump()});
    EXPECT_EQ(run(script), c.reports);
    EXPECT_EQ(sources, c.sources);
  }
}

// A word reported and then taken back by the decoder, which now hears its
// audio as an ordinary word, is no longer in the untimed reading: were it still
// asked for there, every later word would count as heard over a rewrite.
TEST_F(BothPaths, AWordTheDecoderTookBackNoLongerHoldsTheRawPathBack) {
  const Json fire = timed_tokens(0.9, {{"огонь", 0.1, 0.4}});
  const Json forest = timed_tokens(0.9, {{"лес", 0.1, 0.45}});
  struct Case {
    const char* name;
    const Json& timed_back;    // steps 10..19, while the untimed reading holds "лес"
    const Json& timed_then;    // steps 20..59, audio 420..1200
    const char* untimed_then;  // the same steps
    std::vector<Report> reports;
  };
  const Case cases[] = {
      {"the timed reading hears its audio as another word", forest, forest, "лес вода",
       {{140, "огонь", 0}, {680, "вода", 260}}},
      {"the timed reading still hears it", fire, fire, "лес вода", {{140, "огонь", 0}, {920, "вода", 500}}},
      {"the timed reading hears it again", forest, fire, "лес вода", {{140, "огонь", 0}, {940, "вода", 500}}},
      {"the untimed reading hears it again", forest, forest, "огонь вода", {{140, "огонь", 0}, {680, "вода", 260}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    recognizer.reset();
    DecoderScript script;
    fill(script, 2, 10, {.untimed = untimed("огонь").dump(), .timed = fire.dump()});
    fill(script, 10, 20, {.untimed = untimed("лес").dump(), .timed = c.timed_back.dump()});
    fill(script, 20, 60, {.untimed = untimed(c.untimed_then).dump(), .timed = c.timed_then.dump()});
    EXPECT_EQ(run(script), c.reports);
  }
}

TEST_F(BothPaths, SuspensionLastsWhileTheRewriteLasts) {
  DecoderScript script;
  fill(script, 2, 16, {.untimed = untimed("огонь").dump()});
  fill(script, 16, 20, {.untimed = untimed("вода").dump()});
  fill(script, 20, 41, {.untimed = untimed("огонь воды").dump()});
  fill(script, 41, 42, {.endpoint = true});
  fill(script, 42, 60, {.untimed = untimed("вода").dump()});
  const auto reports = run(script);
  // "воды" first seen with the committed word before it at step 20, audio 420;
  // the next utterance's "вода" at step 42, audio 860.
  EXPECT_EQ(reports, (std::vector<Report>{{320, "огонь", 260}, {680, "вода", 260}, {1120, "вода", 260}}));
}

// Halves heard 0.3 s apart: the timed form keeps them as two tokens, the
// untimed form joins them; both paths count them as one occurrence.
TEST_F(BothPaths, FireballHalvesSpokenApartAreOneOccurrenceOnBothPaths) {
  struct Case {
    double conf;
    std::vector<Report> reports;
    const char* source;
  };
  // Held back by its confidence the timed path leaves it to the raw path (last
  // word: 520 ms); confident, the timed path reports it after 80 ms.
  for (const Case& c : {Case{0.6, {{580, "фаербол", 520}}, "stable_raw_partial"}, Case{0.9, {{140, "фаербол", 0}}, "partial"}}) {
    SCOPED_TRACE(c.conf);
    recognizer.reset();
    sources.clear();
    const Json apart = timed_tokens(c.conf, {{"фаер", 0.1, 0.3}, {"бол", 0.6, 0.9}});
    DecoderScript script;
    fill(script, 2, 40, {.untimed = untimed("фаер бол").dump(), .timed = apart.dump()});
    fill(script, 40, 41, {.endpoint = true, .result = as_final(apart).dump()});
    EXPECT_EQ(run(script), c.reports);
    EXPECT_EQ(sources, std::vector<std::string>{c.source});
  }
}

// A confident later word must not let the timed path commit it as the first
// occurrence while the raw path counts the fireball first: the raw path would
// then find its prefix broken, stop, and the fireball would never be reported.
TEST_F(BothPaths, WordAfterFireballHalvesDoesNotOvertakeTheFireball) {
  const Json heard = timed_tokens(0.6, {{"фаер", 0.02, 0.06}, {"бол", 0.08, 0.12}});
  Json timed = heard;
  timed["partial_result"].push_back({{"conf", 0.9}, {"end", 0.2}, {"start", 0.14}, {"word", "огонь"}});
  timed["partial"] = "фаер бол огонь";
  DecoderScript script;
  fill(script, 2, 40, {.untimed = untimed("фаер бол огонь").dump(), .timed = timed.dump()});
  fill(script, 40, 41, {.endpoint = true, .result = as_final(timed).dump()});
  EXPECT_EQ(run(script), (std::vector<Report>{{320, "фаербол", 260}, {320, "огонь", 260}}));
}

// A word the raw path first sees near a dropout may be a fragment that the
// zeros made of the word they tore: only the timed path, which weighs its
// confidence, may report it. "огонь" (0.1..0.4 s) is seen from audio 60,
// "вода" (0.5..0.8 s) from 420; the timed partials hold both back (0.6), the
// final result is sure.
TEST_F(BothPaths, WhatTheRawPathFirstSeesNearADropoutIsLeftToTheTimedPath) {
  struct Case {
    const char* name;
    std::set<std::size_t> lost;
    std::vector<Report> reports;
  };
  const Case cases[] = {
      {"no dropout", {}, {{320, "огонь", 260}, {680, "вода", 260}}},
      {"two frames of zeros inside the first word", {10, 11}, {{-1, "огонь", 0}, {-1, "вода", 0}}},
      {"one frame of zeros as the second word begins", {24}, {{320, "огонь", 260}, {-1, "вода", 0}}},
      {"a dropout long after both were seen", {45}, {{320, "огонь", 260}, {680, "вода", 260}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    recognizer.reset();
    lost_steps = c.lost;
    DecoderScript script;
    fill(script, 2, 20, {.untimed = untimed("огонь").dump(), .timed = timed_tokens(0.6, {{"огонь", 0.1, 0.4}}).dump()});
    const Json both = timed_tokens(0.6, {{"огонь", 0.1, 0.4}, {"вода", 0.5, 0.8}});
    fill(script, 20, 50, {.untimed = untimed("огонь вода").dump(), .timed = both.dump()});
    Json sure = as_final(both);
    for (Json& token : sure["result"]) token["conf"] = 0.9;
    script.final_result = sure.dump();
    EXPECT_EQ(run(script), c.reports);
  }
}

// A dropout holds back only what the raw path first sees near it, not the rest
// of the utterance: "вода", first seen 380 ms after the zeros, may be a
// fragment of the torn word and is left to the timed path (which hears
// nothing here); "ураган", seen 780 ms after them, goes on as usual.
TEST_F(BothPaths, ADropoutHoldsBackOnlyWhatIsFirstSeenNearIt) {
  lost_steps = {30, 31};  // audio 600..640
  DecoderScript script;
  fill(script, 2, 50, {.untimed = untimed("огонь").dump()});
  fill(script, 50, 70, {.untimed = untimed("огонь вода").dump()});
  fill(script, 70, 100, {.untimed = untimed("огонь вода ураган").dump()});
  EXPECT_EQ(run(script), (std::vector<Report>{{320, "огонь", 260}, {1940, "ураган", 520}}));
}

// "огонь" (50..250 ms), first seen at 260, is left to the timed path as a
// possible fragment of the word that the zeros at 500 tore. The timed path,
// lagging as at the real model's scale, places it well before the zeros only
// at 1420: it was heard whole, and is reported however late.
TEST_F(BothPaths, AWordHeardWholeBeforeADropoutIsReportedThoughTheTimedPathComesLate) {
  lost_steps = {25, 26};  // audio 500..540
  DecoderScript script;
  fill(script, 12, 70, {.untimed = untimed("огонь").dump()});
  fill(script, 70, 100, {.untimed = untimed("огонь").dump(), .timed = timed_tokens(0.9, {{"огонь", 0.05, 0.25}}).dump()});
  EXPECT_EQ(run(script), (std::vector<Report>{{1500, "огонь", 1250}}));
  EXPECT_EQ(sources, std::vector<std::string>{"partial"});
}

TEST(DropoutWatch, ZerosTornIntoLoudAudioAreADropoutAndAGatesAreNot) {
  struct Case {
    const char* name;
    std::vector<std::int16_t> samples;  // from audio time 0, 20 ms frames
    bool torn;
  };
  auto loud = [](std::size_t n) {
    std::vector<std::int16_t> out(n);
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::int16_t>(i % 2 == 0 ? 6000 : -6000);
    return out;
  };
  auto quiet = [](std::size_t n) {
    std::vector<std::int16_t> out(n);
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::int16_t>(i % 2 == 0 ? 20 : -20);
    return out;
  };
  auto rising = [](std::size_t n) {  // a word's onset: 10 ms from silence to full
    std::vector<std::int16_t> out(n);
    for (std::size_t i = 0; i < n; ++i) {
      const double level = std::min(1.0, static_cast<double>(i) / 160.0);
      out[i] = static_cast<std::int16_t>((i % 2 == 0 ? 6000 : -6000) * level);
    }
    return out;
  };
  auto zeros = [](std::size_t n) { return std::vector<std::int16_t>(n, 0); };
  auto join = [](std::initializer_list<std::vector<std::int16_t>> parts) {
    std::vector<std::int16_t> out;
    for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
    out.resize((out.size() + FRAME_SAMPLES - 1) / FRAME_SAMPLES * FRAME_SAMPLES, 20);
    return out;
  };
  const Case cases[] = {
      {"160 zeros inside a word", join({loud(1000), zeros(160), loud(1000)}), true},
      {"159 zeros inside a word", join({loud(1000), zeros(159), loud(1000)}), false},
      {"two runs of 100 one sample apart", join({loud(1000), zeros(100), loud(1), zeros(100), loud(1000)}), false},
      {"a word's end torn off", join({loud(1000), zeros(400), quiet(1000)}), true},
      {"a word's start torn off", join({quiet(1000), zeros(400), loud(1000)}), true},
      {"a gate closed on a pause", join({loud(1000), quiet(200), zeros(800), quiet(1000)}), false},
      {"a gate opening onto a word", join({quiet(1000), zeros(800), rising(1000)}), false},
      {"zeros across two frames", join({loud(220), zeros(100 + 60), loud(1000)}), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DropoutWatch watch;
    std::int64_t end_ms = 0;
    for (std::size_t at = 0; at < c.samples.size(); at += FRAME_SAMPLES) {
      end_ms += FRAME_MS;
      watch.hear(std::span<const std::int16_t>(c.samples.data() + at, FRAME_SAMPLES), end_ms, true);
    }
    EXPECT_EQ(watch.near_tear(0, end_ms), c.torn);
  }
}

// Around a tear: its part before the zeros may already show, the fragment
// after them ends with the word (the first unvoiced frame) or soon after.
TEST(DropoutWatch, FragmentsLieNearTheTear) {
  std::vector<std::int16_t> loud(FRAME_SAMPLES);
  for (std::size_t i = 0; i < loud.size(); ++i) loud[i] = static_cast<std::int16_t>(i % 2 == 0 ? 6000 : -6000);
  const std::vector<std::int16_t> zeros(FRAME_SAMPLES, 0);
  for (bool pause_after : {false, true}) {
    SCOPED_TRACE(pause_after);
    DropoutWatch watch;
    // Frames end at 20, 40, ...: loud up to 1000, zeros 1000..1040, loud to 1200, then voiced or not.
    for (std::int64_t end_ms = 20; end_ms <= 2000; end_ms += 20) {
      const bool gap = end_ms > 1000 && end_ms <= 1040;
      const bool after_word = end_ms > 1200;
      watch.hear(gap ? zeros : loud, end_ms, !(gap || (pause_after && after_word)));
    }
    EXPECT_FALSE(watch.near_tear(600, 690));
    EXPECT_TRUE(watch.near_tear(600, 700));
    EXPECT_TRUE(watch.near_tear(1300, 1300));
    EXPECT_EQ(watch.near_tear(1500, 1500), !pause_after) << "the word ended at 1200";
    EXPECT_TRUE(watch.near_tear(1600, 1640) == !pause_after);
    EXPECT_FALSE(watch.near_tear(1700, 1800));
    // Where a timed hypothesis placed a word: before the zeros it was heard whole.
    EXPECT_FALSE(watch.may_be_fragment(300, 900));
    EXPECT_TRUE(watch.may_be_fragment(700, 960));
    EXPECT_TRUE(watch.may_be_fragment(1050, 1200));
    EXPECT_TRUE(watch.may_be_fragment(1150, 1350));
    EXPECT_FALSE(watch.may_be_fragment(1300, 1900)) << "the next word, running on past the fragment";
    EXPECT_FALSE(watch.may_be_fragment(1700, 1900));
  }
}

// A word the decoder showed before the torn word began to sound, after a pause
// of the speaker's, is no fragment of it.
TEST(DropoutWatch, AWordShownBeforeThePauseAheadOfTheTornWordIsWhole) {
  std::vector<std::int16_t> loud(FRAME_SAMPLES);
  for (std::size_t i = 0; i < loud.size(); ++i) loud[i] = static_cast<std::int16_t>(i % 2 == 0 ? 6000 : -6000);
  const std::vector<std::int16_t> quiet(FRAME_SAMPLES, 20);
  const std::vector<std::int16_t> zeros(FRAME_SAMPLES, 0);
  struct Case {
    const char* name;
    std::int64_t pause_from_ms;  // unvoiced from here to 900, loud again after it
    bool shown_before_is_near;
  };
  const Case cases[] = {
      {"a pause of 200 ms", 700, false},
      {"a pause of 100 ms", 800, false},
      {"an unvoiced 60 ms inside a word", 840, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DropoutWatch watch;
    // Zeros 1000..1040 tear the word that began at 900.
    for (std::int64_t end_ms = 20; end_ms <= 1400; end_ms += 20) {
      const bool pause = end_ms > c.pause_from_ms && end_ms <= 900;
      const bool gap = end_ms > 1000 && end_ms <= 1040;
      watch.hear(gap ? zeros : pause ? quiet : loud, end_ms, !(gap || pause));
    }
    EXPECT_EQ(watch.near_tear(760, 780), c.shown_before_is_near);
    EXPECT_TRUE(watch.near_tear(900, 920));
    EXPECT_TRUE(watch.near_tear(1100, 1120));
  }
}

}  // namespace
}  // namespace voice
