#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "recognition/timed_words.h"
#include "tools/speech_fuzzer/judge.h"

namespace voice::fuzz {
namespace {

SpokenSpell said(const std::string& word, int start_ms, int end_ms, WordState state = WordState::clear) {
  return {word, start_ms, end_ms, state};
}

// Carries no start or end, so judge can place such a report only by its arrival time at_ms.
Report raw(const std::string& word, double at_ms) { return {word, at_ms, std::nullopt, std::nullopt, "stable_raw_partial"}; }

Report timed(const std::string& word, double at_ms, double start_ms, double end_ms) {
  return {word, at_ms, start_ms, end_ms, "final"};
}

std::vector<std::string> kinds(const std::vector<Fault>& faults) {
  std::vector<std::string> out;
  for (const Fault& f : faults) out.push_back(to_text(f.kind) + " " + f.word);
  return out;
}

std::vector<std::string> kinds(const Judgement& j) { return kinds(j.faults); }

TimedWord heard(const char* word, double start_ms, double end_ms, double confidence) {
  return TimedWord{.word = word, .variant = word, .start_ms = start_ms, .end_ms = end_ms, .confidence = confidence,
                   .spell = true};
}

TEST(SpeechFuzzerJudge, NamesEachKindOfFault) {
  struct Case {
    const char* name;
    std::vector<SpokenSpell> spoken;
    std::vector<Report> reports;
    std::vector<std::string> faults;
  };
  const std::vector<Case> cases = {
      {"on time", {said("вода", 1000, 1500)}, {raw("вода", 1800)}, {}},
      {"late", {said("вода", 1000, 1500)}, {raw("вода", 2600)}, {"late вода"}},
      {"lost", {said("вода", 1000, 1500)}, {}, {"lost вода"}},
      {"an unclear word may go unreported", {said("вода", 1000, 1500, WordState::ambiguous)}, {}, {}},
      {"doubled", {said("вода", 1000, 1500)}, {raw("вода", 1800), raw("вода", 2000)}, {"doubled вода"}},
      {"changed", {said("вода", 1000, 1500)}, {raw("волна", 1800)}, {"changed волна", "lost вода"}},
      {"unsaid", {}, {raw("огонь", 1800)}, {"unsaid огонь"}},
      {"timed over another word", {said("вода", 1000, 1500)}, {timed("огонь", 1700, 1000, 1500)},
       {"changed огонь", "lost вода"}},
      // Times on no spoken word are the decoder's error: the report is judged
      // by its word and when it came, as a raw one is.
      {"timed where nothing was said", {said("вода", 1000, 1500)}, {timed("вода", 3000, 2000, 2400)},
       {"late вода"}},
      {"timed too early, during the word", {said("фаербол", 20177, 20970)}, {timed("фаербол", 20340, 19760, 20240)},
       {}},
      {"timed where nothing was said, nothing of its name before", {}, {timed("вода", 3000, 2000, 2400)},
       {"unsaid вода"}},
      // Reported during the second of two, the report is the first one's.
      {"twice in a row", {said("вода", 1000, 1500), said("вода", 1800, 2300)}, {raw("вода", 1900), raw("вода", 2500)},
       {}},
      // The first went unreported: the report after both ends is the second one's.
      {"the first of two lost", {said("вода", 1000, 1500), said("вода", 1800, 2300)}, {raw("вода", 2500)},
       {"lost вода"}},
      // Raw reports come in the order of speech: the first one is the first word's.
      {"three in a row, the middle one unclear",
       {said("вода", 1000, 1500), said("вода", 1500, 2000, WordState::ambiguous), said("вода", 2000, 2600)},
       {raw("вода", 2400), raw("вода", 2700), raw("вода", 3200)}, {}},
      // The decoder never held the second: the report after both is the first one's.
      {"the second of two unheard", {said("вода", 1000, 1500), said("вода", 1800, 2300, WordState::unheard)},
       {raw("вода", 2500)}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(kinds(judge(c.spoken, c.reports)), c.faults);
  }
}

// Only a word that some final result held, under its own name, over its audio
// and at a reportable confidence, stays one the recognizer owes a report.
TEST(SpeechFuzzerJudge, AWordNoFinalResultHeldIsTheDecodersMiss) {
  struct Case {
    const char* name;
    std::vector<TimedWord> finals;
    WordState state;
  };
  const Case cases[] = {
      {"held", {heard("вода", 1100, 1400, 0.9)}, WordState::clear},
      {"held at the floor", {heard("вода", 1100, 1400, 0.65)}, WordState::clear},
      {"held at the edge of its audio", {heard("вода", 1450, 1700, 0.9)}, WordState::clear},
      {"below the floor", {heard("вода", 1100, 1400, 0.6)}, WordState::unheard},
      {"as another word", {heard("волна", 1100, 1400, 0.9)}, WordState::unheard},
      {"elsewhere", {heard("вода", 1500, 1800, 0.9)}, WordState::unheard},
      {"no final at all", {}, WordState::unheard},
  };
  for (const Case& c : cases) {
    std::vector<SpokenSpell> spoken = {said("вода", 1000, 1500), said("вода", 3000, 3500, WordState::ambiguous)};
    mark_unheard(spoken, c.finals);
    EXPECT_EQ(spoken[0].state, c.state) << c.name;
    EXPECT_EQ(spoken[1].state, WordState::ambiguous) << c.name;
  }
}

// Three fireballs in a row, the third heard as other words: the final's second
// fireball touches the third one's start, and stands for the second alone.
TEST(SpeechFuzzerJudge, AFinalWordHoldsOnlyTheSpokenWordItOverlapsMost) {
  std::vector<SpokenSpell> spoken = {said("фаербол", 19088, 19917), said("фаербол", 19917, 20547),
                                     said("фаербол", 20547, 21320)};
  mark_unheard(spoken, {heard("фаербол", 19119, 19920, 0.75), heard("фаербол", 19920, 20722, 1.0)});
  EXPECT_EQ(spoken[0].state, WordState::clear);
  EXPECT_EQ(spoken[1].state, WordState::clear);
  EXPECT_EQ(spoken[2].state, WordState::unheard);
}

// A wrong report that a final result held too is the decoder's mishearing,
// one final word for one report; the rest stay faults.
TEST(SpeechFuzzerJudge, AWrongWordTheFinalHeldTooIsTheDecodersMishearing) {
  struct Case {
    const char* name;
    std::vector<SpokenSpell> spoken;
    std::vector<Report> reports;
    std::vector<TimedWord> finals;
    std::vector<std::string> misheard;
    std::vector<std::string> faults;
  };
  const std::vector<Case> cases = {
      {"timed, where the final put it",
       {said("вода", 1000, 1500)},
       {timed("огонь", 1700, 1000, 1500)},
       {heard("огонь", 1050, 1450, 0.9)},
       {"changed огонь"},
       {"lost вода"}},
      {"timed, the final elsewhere", {}, {timed("огонь", 1700, 1000, 1500)}, {heard("огонь", 1600, 2000, 0.9)}, {},
       {"unsaid огонь"}},
      {"raw, the final put it where nothing was said", {}, {raw("огонь", 1800)}, {heard("огонь", 1200, 1500, 0.9)},
       {"unsaid огонь"}, {}},
      {"raw, the final heard the word twice",
       {said("вода", 1000, 1500)},
       {raw("вода", 1800), raw("вода", 2600)},
       {heard("вода", 1000, 1500, 0.9), heard("вода", 2000, 2400, 0.9)},
       {"doubled вода"},
       {}},
      {"raw, the final held only the word said",
       {said("вода", 1000, 1500)},
       {raw("вода", 1800), raw("вода", 2000)},
       {heard("вода", 1000, 1500, 0.9)},
       {},
       {"doubled вода"}},
      {"below the floor", {}, {raw("огонь", 1800)}, {heard("огонь", 1200, 1500, 0.5)}, {}, {"unsaid огонь"}},
      {"after the report", {}, {raw("огонь", 1800)}, {heard("огонь", 1700, 2000, 0.9)}, {}, {"unsaid огонь"}},
      {"one final word for one report", {}, {raw("огонь", 1800), raw("огонь", 1900)},
       {heard("огонь", 1200, 1500, 0.9)}, {"unsaid огонь"}, {"unsaid огонь"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Judgement j = judge(c.spoken, c.reports, c.finals);
    EXPECT_EQ(kinds(j.misheard), c.misheard);
    EXPECT_EQ(kinds(j.faults), c.faults);
  }
}

}  // namespace
}  // namespace voice::fuzz
