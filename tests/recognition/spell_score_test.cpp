// How the baseline comparison scores a listener's reports against the spoken
// spell words, and the listener that restricts libvosk to the spell words by
// its grammar.
#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "recognition/vocabulary.h"
#include "recognition/vosk_decoder.h"
#include "support/spell_listeners.h"
#include "support/synthetic_fixture.h"
#include "tools/synthetic_speech/synthetic_speech.h"

namespace voice {
namespace {

using testing::Heard;
using testing::Report;

struct ScoreCase {
  const char* name;
  std::vector<Report> reports;
  int right, missed, wrong, extra, twice;
  std::vector<double> latencies_ms;
};

// Spoken: огонь 500..900, вода 1200..1600, огонь 2000..2400.
const std::vector<Heard> SPOKEN = {
    {"огонь", 500, 900, true}, {"вода", 1200, 1600, true}, {"огонь", 2000, 2400, true}};

TEST(SpellScore, AlignsReportsWithTheSpokenWordsInOrder) {
  const std::vector<ScoreCase> cases = {
      {"each once", {{"огонь", 1000}, {"вода", 1700}, {"огонь", 2500}}, 3, 0, 0, 0, 0, {100, 100, 100}},
      {"one missed", {{"огонь", 1000}, {"огонь", 2500}}, 2, 1, 0, 0, 0, {100, 100}},
      {"one wrong in its place", {{"огонь", 1000}, {"волна", 1700}, {"огонь", 2500}}, 2, 0, 1, 0, 0, {100, 100}},
      {"reported twice, the repeat after it",
       {{"огонь", 1000}, {"вода", 1700}, {"вода", 1800}, {"огонь", 2500}}, 3, 0, 0, 1, 1, {100, 100, 100}},
      {"reported twice at the end", {{"огонь", 1000}, {"вода", 1700}, {"огонь", 2500}, {"огонь", 3000}},
       3, 0, 0, 1, 1, {100, 100, 100}},
      {"an extra word that repeats no neighbour",
       {{"огонь", 1000}, {"молния", 1100}, {"вода", 1700}, {"огонь", 2500}}, 3, 0, 0, 1, 0, {100, 100, 100}},
      // A report made before a word was spoken cannot stand for it.
      {"early report", {{"огонь", 1000}, {"огонь", 1100}, {"вода", 1700}}, 2, 1, 0, 1, 1, {100, 100}},
      {"nothing reported", {}, 0, 3, 0, 0, 0, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const testing::Score s = testing::score(c.reports, SPOKEN);
    EXPECT_EQ(s.right, c.right);
    EXPECT_EQ(s.missed, c.missed);
    EXPECT_EQ(s.wrong, c.wrong);
    EXPECT_EQ(s.extra, c.extra);
    EXPECT_EQ(s.twice, c.twice);
    EXPECT_EQ(s.latencies_ms, c.latencies_ms);
  }
}

TEST(SpellGrammar, ListsEverySpellingTheFireballHalvesAndUnknown) {
  const Json phrases = Json::parse(testing::spell_grammar());
  ASSERT_TRUE(phrases.is_array());
  std::vector<std::string> list;
  for (const auto& p : phrases) list.push_back(p.get<std::string>());
  for (const auto& [spelling, word] : ALIASES) {
    EXPECT_NE(std::find(list.begin(), list.end(), spelling), list.end()) << spelling;
  }
  EXPECT_NE(std::find(list.begin(), list.end(), "файер бол"), list.end());
  EXPECT_EQ(list.back(), "[unk]");
  EXPECT_EQ(list.size(), ALIASES.size() + FIREBALL_PREFIXES.size() * FIREBALL_SUFFIXES.size() + 1);
}

// The synthetic model has a static graph, on which libvosk ignores a grammar
// and decodes its whole vocabulary: the grammar listener then hears what the
// client of final results hears.
TEST(SpellGrammar, OnAStaticGraphModelReportsTheSpellWordsOfFinalResults) {
  silence_decoder_log();
  const auto model = VoskModel::load(testing::synthetic_model_dir().string());
  const auto speech = synthetic::render("огонь дом вода | фаер+бол кот | молния ||");
  const auto spoken = testing::spoken_spells(testing::heard_words(speech.words));
  const std::vector<Report> reports = testing::grammar_reports(*model, speech.samples);
  const testing::Score s = testing::score(reports, spoken);
  EXPECT_EQ(s.right, 4);
  EXPECT_EQ(s.missed + s.wrong + s.extra, 0);
  const std::vector<Report> full = testing::final_result_reports(*model, speech.samples);
  ASSERT_EQ(reports.size(), full.size());
  for (std::size_t i = 0; i < full.size(); ++i) {
    EXPECT_EQ(reports[i].word, full[i].word);
    EXPECT_EQ(reports[i].file_ms, full[i].file_ms);
  }
}

}  // namespace
}  // namespace voice
