/*
 * Checks how heard spell words become canonical ones, from the spelling tables and word functions
 * up to whole JSON hypotheses. An untimed hypothesis gets a list of heard variants beside its
 * text; a timed one carries the variant on each token, and its text is rebuilt from the tokens.
 * The second argument of normalize_hypothesis picks the keys: "partial" when false or left out,
 * "text" when true. The later tests feed its output back in and give it malformed input.
 */
#include "recognition/vocabulary.h"

#include <set>
#include <string>

#include <gtest/gtest.h>

namespace voice {
namespace {

TEST(Vocabulary, TableHasEightWordsAndEightySpellingsEachInOneRow) {
  EXPECT_EQ(WORDS.size(), 8u);
  std::set<std::string> seen;
  std::size_t spellings = 0;
  for (const auto& [word, row] : SPELL_ALIASES) {
    EXPECT_TRUE(WORDS.contains(word)) << word;
    // Must stop the test here: front() on an empty row is undefined behaviour.
    ASSERT_FALSE(row.empty());
    EXPECT_EQ(row.front(), word) << "each row starts with its canonical word";
    for (const auto& spelling : row) {
      // insert() reports false for a spelling already seen in this row or an earlier one; a
      // spelling shared by two words would have no single canonical word.
      EXPECT_TRUE(seen.insert(spelling).second) << spelling << " appears twice";
      EXPECT_EQ(fold_word(spelling), spelling) << spelling << " is not lower case without ё";
      EXPECT_EQ(ALIASES.at(spelling), word);
      ++spellings;
    }
  }
  EXPECT_EQ(spellings, 80u);
  // Together with the lookups above, 80 distinct spellings and 80 entries mean ALIASES holds
  // nothing beyond the rows.
  EXPECT_EQ(ALIASES.size(), 80u);
  EXPECT_FALSE(FIREBALL_SUFFIXES.contains("был"));
}

TEST(Vocabulary, CanonicalWord) {
  struct Case {
    std::string word, expected;
  };
  // Words outside the table are still folded ("ЁЖ" gives "еж"), and a fireball prefix on its own
  // stays as heard.
  const Case cases[] = {
      {"Огня", "огонь"},
      {"Электричеством", "электро"},
      {"fireball", "фаербол"},
      {"FireBall", "фаербол"},
      {"ёж", "еж"},
      {"ЁЖ", "еж"},
      {"електро", "электро"},
      {"агонь", "огонь"},
      {"ВАДА", "вода"},
      {"огнём", "огонь"},
      {"Привет", "привет"},
      {"фаер", "фаер"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(canonical_word(c.word), c.expected) << c.word;
}

TEST(Vocabulary, FoldWordLeavesInvalidUtf8AndOtherScriptsAlone) {
  EXPECT_EQ(fold_word("\xD0"), "\xD0");
  // The literal is split because a hex escape takes every hex digit after it, so "\xD0A" would be
  // one escape. The stray lead byte must not keep the following A from being lowered.
  EXPECT_EQ(fold_word("\xD0" "A"), "\xD0" "a");
  EXPECT_EQ(fold_word("\xFF\xFE\x80"), "\xFF\xFE\x80");
  // Lowered, yet not turned into a plain "е" as "ё" is.
  EXPECT_EQ(fold_word("Ѐ"), "ѐ");
  EXPECT_EQ(fold_word("Ωmega"), "Ωmega");
  EXPECT_EQ(canonical_word("\xD1"), "\xD1");
}

TEST(Vocabulary, UntimedHypotheses) {
  struct Case {
    const char* name;
    Json input;
    bool final;
    std::string text;
    Json variants;
  };
  // Joined halves count as one word, so "фаер бол огня" yields two variants, the first with its
  // space. In the last case the variants already match the two words in number and are kept;
  // rebuilding them from the text would lose "огня" and "вада".
  const Case cases[] = {
      {"fireball halves join", {{"partial", "фаер бол огня"}}, false, "фаербол огонь",
       Json::array({"фаер бол", "огня"})},
      {"'был' is no suffix", {{"partial", "фаер был"}}, false, "фаер был", Json::array({"фаер", "был"})},
      {"prefix as last word", {{"partial", "Огонь  ФАЕР"}}, false, "огонь фаер", Json::array({"огонь", "фаер"})},
      {"ё folded, spaces collapsed", {{"partial", "  ЁЛКА\tпёс\n"}}, false, "елка пес",
       Json::array({"елка", "пес"})},
      {"final without result", {{"text", ""}}, true, "", Json::array()},
      {"final with nothing", Json::object(), true, "", Json::array()},
      {"absent partial", Json::object(), false, "", Json::array()},
      {"variants kept from an earlier pass", {{"partial", "огонь вода"}, {"recognized_variants", {"огня", "вада"}}},
       false, "огонь вода", Json::array({"огня", "вада"})},
  };
  for (const auto& c : cases) {
    Json out = normalize_hypothesis(c.input, c.final);
    EXPECT_EQ(out[c.final ? "text" : "partial"], c.text) << c.name;
    EXPECT_EQ(out["recognized_variants"], c.variants) << c.name;
  }
}

Json token(const char* word, double start, double end, double conf) {
  return {{"conf", conf}, {"end", end}, {"start", start}, {"word", word}};
}

TEST(Vocabulary, TimedFireballMergesOnlyWhenSpokenTogether) {
  struct Case {
    const char* name;
    Json first, second;
    bool merged;
  };
  // The gap is the second start minus the first end: 1.25 - 1.20 = 0.05 merges, 1.40 - 1.20 = 0.2
  // does not, and a small overlap does. The whole span counts too: 0.0 to 1.6 is too long despite
  // a gap of 0.02, while exactly 1.5 still merges.
  const Case cases[] = {
      {"gap 0.05 s", token("файер", 0.90, 1.20, 0.9), token("бол", 1.25, 1.60, 0.7), true},
      {"gap 0.2 s", token("файер", 0.90, 1.20, 0.9), token("бол", 1.40, 1.60, 0.7), false},
      {"overlap 0.02 s", token("Фаер", 0.90, 1.20, 0.9), token("бал", 1.18, 1.60, 0.7), true},
      {"span above 1.5 s", token("фаер", 0.0, 0.5, 0.9), token("бал", 0.52, 1.6, 0.7), false},
      {"span exactly 1.5 s", token("фаер", 0.0, 0.5, 0.9), token("бал", 0.5, 1.5, 0.7), true},
      {"'был' is no suffix", token("фаер", 0.0, 0.3, 0.9), token("был", 0.3, 0.6, 0.7), false},
  };
  for (const auto& c : cases) {
    // The text "x" matches no token, so the expected text can come only from the tokens.
    const Json input = {{"partial", "x"}, {"partial_result", {c.first, c.second}}};
    Json out = normalize_hypothesis(input);
    const Json& tokens = out["partial_result"];
    const std::string first_heard = fold_word(c.first["word"].get<std::string>());
    if (c.merged) {
      ASSERT_EQ(tokens.size(), 1u) << c.name;
      EXPECT_EQ(tokens[0]["word"], "фаербол") << c.name;
      // Unlike the untimed join, which records "фаер бол", a timed merge records the first half
      // alone, folded.
      EXPECT_EQ(tokens[0]["recognized_variant"], first_heard) << c.name;
      EXPECT_EQ(tokens[0]["start"], c.first["start"]) << c.name;
      EXPECT_EQ(tokens[0]["end"], c.second["end"]) << c.name;
      // The smaller of 0.9 and 0.7, not their mean.
      EXPECT_EQ(tokens[0]["conf"], 0.7) << c.name;
      EXPECT_EQ(out["partial"], "фаербол") << c.name;
    } else {
      ASSERT_EQ(tokens.size(), 2u) << c.name;
      EXPECT_EQ(tokens[0]["word"], first_heard) << c.name;
      EXPECT_EQ(tokens[0]["end"], c.first["end"]) << c.name;
      // The second words are already folded and have no other canonical form, so they can be
      // compared raw.
      EXPECT_EQ(out["partial"], first_heard + " " + c.second["word"].get<std::string>()) << c.name;
    }
  }
}

TEST(Vocabulary, TimedMergeTakesSmallerConfidenceCountingMissingAsZero) {
  Json first = token("файр", 0.1, 0.4, 0.9);
  // Without its confidence the first half counts as 0, so the minimum with 0.8 is 0.0.
  first.erase("conf");
  Json out = normalize_hypothesis({{"result", {first, token("бол", 0.4, 0.7, 0.8)}}, {"text", "файр бол"}}, true);
  ASSERT_EQ(out["result"].size(), 1u);
  EXPECT_EQ(out["result"][0]["conf"], 0.0);
  EXPECT_EQ(out["text"], "фаербол");
}

TEST(Vocabulary, TimedTokensGetCanonicalWordsAndHeardVariants) {
  Json input = {{"text", "Огня ВАДА лес фаер"},
                {"result",
                 {token("Огня", 0.0, 0.3, 0.5), token("ВАДА", 0.3, 0.6, 0.6), token("лес", 0.6, 0.9, 0.9),
                  token("ФАЕР", 0.9, 1.2, 0.9)}}};
  Json out = normalize_hypothesis(input, true);
  EXPECT_EQ(out["text"], "огонь вода лес фаер");
  const char* variants[] = {"огня", "вада", "лес", "фаер"};
  for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(out["result"][i]["recognized_variant"], variants[i]);
  EXPECT_FALSE(out.contains("recognized_variants"));
}

TEST(Vocabulary, NormalizingTwiceGivesTheSameHypothesis) {
  // In the timed input the first pair merges (gap 0.05) and the second stays apart (2.5 - 2.2 =
  // 0.3), so the second pass meets both a merged token and a loose prefix.
  const Json inputs[] = {
      {{"partial", "фаер бол Огня фаер был файр"}},
      {{"text", "ВОЗДУХОМ"}},
      {{"partial", "огонь"},
       {"partial_result",
        {token("файер", 0.9, 1.2, 0.9), token("бол", 1.25, 1.6, 0.7), token("фаер", 2.0, 2.2, 0.9),
         token("бал", 2.5, 2.8, 0.6), token("Молнией", 3.0, 3.4, 0.8)}}},
  };
  for (const auto& input : inputs) {
    for (bool final : {false, true}) {
      Json once = normalize_hypothesis(input, final);
      EXPECT_EQ(normalize_hypothesis(once, final), once) << input.dump();
    }
  }
}

TEST(Vocabulary, OddHypothesesDoNotThrow) {
  const Json inputs[] = {
      Json(nullptr),
      Json::array(),
      {{"partial", 5}},
      {{"partial_result", {1, "x", nullptr, {{"word", 7}, {"start", "a"}}}}},
      {{"partial", "a"}, {"recognized_variants", {"only one"}}},
      {{"partial", "a b"}, {"recognized_variants", {"only one"}}},
  };
  for (const auto& input : inputs) EXPECT_NO_THROW(normalize_hypothesis(input)) << input.dump();
  // One variant for two words: the first place keeps it and the second is filled with the word
  // itself.
  EXPECT_EQ(normalize_hypothesis(inputs[5])["recognized_variants"], Json::array({"only one", "b"}));
}

}  // namespace
}  // namespace voice
