// The synthetic model and speech against the real libvosk and the real WebRTC
// voice detector: every lexicon word decodes in order with its true times, the
// detector hears words and not pauses, ambiguous words come out unsure, joined
// fireball halves stay adjacent. Scripts, files and the command line too.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <set>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include <sys/wait.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/json_writer.h"
#include "recognition/vocabulary.h"
#include "recognition/vosk_api.h"
#include "support/vosk_offline.h"
#include "worker/program_run.h"
#include "recognition/voice_activity.h"
#include "support/synthetic_fixture.h"
#include "support/temp_dir.h"
#include "tools/synthetic_speech/lexicon.h"
#include "tools/synthetic_speech/synthetic_speech.h"

namespace voice::synthetic {
namespace {

using ::testing::HasSubstr;
using voice::testing::TempDir;

// 320 samples at 16 kHz last 20 ms, so this and FRAME_MS must change together. WebRTC's detector
// takes only frames of 10, 20 or 30 ms.
constexpr std::size_t FRAME_SAMPLES = 320;
constexpr int FRAME_MS = 20;
// The recognizer's level gate: RMS of samples scaled to [-1, 1].
constexpr double VOICED_RMS = 0.003;

const std::vector<std::string> SPELL_WORDS = {"огонь", "вода", "воздух", "электро",
                                              "фаербол", "волна", "ураган", "молния"};

using Token = testing::VoskToken;

// Loads a variant on first use and keeps it in a static handle for the rest of the process, so the
// pointer is borrowed and callers must not free it. After a failed load the slot stays empty, and
// the next call tries again.
VoskModel* loaded_model(bool follow_partials) {
  static testing::VoskModelHandle models[2];
  auto& slot = models[follow_partials ? 1 : 0];
  if (!slot) {
    vosk_set_log_level(-1);
    slot.reset(vosk_model_new(testing::synthetic_model_dir(follow_partials).c_str()));
    if (!slot) throw std::runtime_error("libvosk rejected the synthetic model");
  }
  return slot.get();
}

std::vector<Token> decode(const std::vector<std::int16_t>& samples, bool follow_partials = false) {
  return testing::decode_offline(loaded_model(follow_partials), samples);
}

// Takes any list whose items have a word member, so decoded tokens and the rendered truth can be
// compared directly.
std::vector<std::string> words_of(const auto& items) {
  std::vector<std::string> words;
  for (const auto& item : items) words.push_back(item.word);
  return words;
}

// Takes a copy because it sorts. With an even count it returns the upper of the two middle values:
// 1, 2, 3, 4 gives index 2, the value 3. An empty list gives 0.
double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0.0 : values[values.size() / 2];
}

std::string join(const std::vector<std::string>& words, const std::string& separator) {
  std::string out;
  for (const auto& word : words) out += (out.empty() ? "" : separator) + word;
  return out;
}

TEST(SyntheticLexicon, HoldsSpellWordsAliasesFireballHalvesAndOrdinaryWords) {
  auto words = lexicon_words();
  // A set drops repeats, so it is smaller than the list as soon as one word occurs twice.
  std::set<std::string> known(words.begin(), words.end());
  EXPECT_EQ(known.size(), words.size()) << "no word twice";
  std::vector<std::string> required = SPELL_WORDS;
  for (const char* word : {"огня", "воды", "вада", "молнии", "электричество", "агонь", "електро", "файербол", "волны",
                           "урагана", "воздуха", "фаер", "файер", "файр", "бол", "бал", "был", "дом", "кот", "мама",
                           "привет", "стол", "окно", "игра", "книга"}) {
    required.emplace_back(word);
  }
  for (const auto& word : required) EXPECT_TRUE(known.contains(word)) << word;
}

// The spell word that a spelling or a rival belongs to; an ordinary word itself.
std::string family(std::string_view word) {
  // The rival is named only in the spell word's own entry, hence the search through the spell
  // words. The entry is used without a null check, so SPELL_WORDS may hold only words of the
  // default lexicon.
  for (const auto& spell : SPELL_WORDS) {
    if (find_entry(spell)->rival == word) return spell;
  }
  return canonical_word(word);
}

// The rules that let the decoder tell every script apart, see lexicon.cpp.
TEST(SyntheticLexicon, UnitSequencesDecodeOneWayOnly) {
  std::set<std::vector<int>> sequences;
  std::set<std::vector<int>> edges_of_long_words;
  for (const auto& entry : lexicon()) {
    SCOPED_TRACE(std::string(entry.word));
    // Fatal on purpose: the loops further down read units[0] and units[1] without checking the
    // length again.
    ASSERT_GE(entry.units.size(), 2u);
    ASSERT_LE(entry.units.size(), 3u);
    for (std::size_t i = 0; i < entry.units.size(); ++i) {
      EXPECT_GE(entry.units[i], 0);
      EXPECT_LT(entry.units[i], UNIT_COUNT);
      if (i > 0) {
        // With no unit repeated next to itself, a boundary between units inside a word is a change
        // of unit.
        EXPECT_NE(entry.units[i], entry.units[i - 1]);
      }
    }
    EXPECT_TRUE(sequences.insert(entry.units).second) << "shares its units with another word";
    if (entry.units.size() == 3) {
      // A word with units 3 7 5 puts 3 7 and 7 5 into the set. A two-unit word equal to either
      // could be mistaken for the beginning or the end of the longer word.
      edges_of_long_words.insert({entry.units[0], entry.units[1]});
      edges_of_long_words.insert({entry.units[1], entry.units[2]});
    }
  }
  for (const auto& entry : lexicon()) {
    if (entry.units.size() == 2) {
      EXPECT_FALSE(edges_of_long_words.contains(entry.units)) << entry.word;
    }
  }
  // Two words that begin alike: spellings of one spell word or its rival.
  for (const auto& one : lexicon()) {
    for (const auto& other : lexicon()) {
      if (&one == &other || one.units[0] != other.units[0] || one.units[1] != other.units[1]) continue;
      EXPECT_EQ(family(one.word), family(other.word)) << one.word << " and " << other.word << " begin alike";
    }
  }
  // Ties in a partial hypothesis go to the highest word id: an ordinary word for
  // a first unit, a spell word rather than its rival for two.
  const auto index_of = [](std::string_view word) { return find_entry(word) - lexicon().data(); };
  // Searching from the back finds the entry with the highest index that begins with this unit, the
  // one that wins a tie. The assertion also demands that each unit below UNIT_COUNT begins some
  // word.
  for (int unit = 0; unit < UNIT_COUNT; ++unit) {
    const auto last = std::find_if(lexicon().rbegin(), lexicon().rend(), [&](const auto& e) { return e.units[0] == unit; });
    ASSERT_NE(last, lexicon().rend());
    EXPECT_FALSE(is_spell_word(canonical_word(std::string(last->word)))) << "unit " << unit << ": " << last->word;
  }
  for (const auto& word : SPELL_WORDS) EXPECT_GT(index_of(word), index_of(find_entry(word)->rival)) << word;
  // Joined halves have no pause between them, so the change of unit at the seam is what separates
  // them. The check covers all nine combinations of these prefixes and suffixes.
  for (const char* prefix : {"фаер", "файер", "файр"}) {
    for (const char* suffix : {"бол", "бал", "был"}) {
      EXPECT_NE(find_entry(prefix)->units.back(), find_entry(suffix)->units.front()) << prefix << '+' << suffix;
    }
  }
  for (const auto& word : SPELL_WORDS) {
    const LexiconEntry* entry = find_entry(word);
    ASSERT_NE(entry, nullptr) << word;
    const LexiconEntry* rival = find_entry(entry->rival);
    ASSERT_NE(rival, nullptr) << word << " has no rival";
    // Both ranges stop one short of the end, and the comparison also fails on unequal lengths:
    // units 1 2 3 and 1 2 4 pass, 1 2 3 and 1 2 do not. The ambiguous form blends only the end of
    // the word, so the rest has to match.
    EXPECT_TRUE(std::equal(entry->units.begin(), entry->units.end() - 1, rival->units.begin(), rival->units.end() - 1))
        << word << " and " << rival->word << " differ before the last unit";
    EXPECT_GT(entry->rival_amplitude, 0.0);
  }
}

// The confusable lexicon shares onsets on purpose, but only in ways that keep a
// spell word from showing for longer than one unit of another word.
TEST(SyntheticLexicon, ConfusableWordsShareOnsetsButSpellWordsNoMoreThanTheFirstUnit) {
  const auto& words = lexicon(Lexicon::confusable);
  std::set<std::vector<int>> sequences;
  for (const auto& entry : words) EXPECT_TRUE(sequences.insert(entry.units).second) << entry.word;
  const auto spell_of = [](std::string_view word) { return canonical_word(std::string(word)); };
  const auto is_spell = [&](std::string_view word) { return is_spell_word(spell_of(word)); };
  for (std::size_t a = 0; a < words.size(); ++a) {
    // Starting at a + 1 makes words[b] the later of the two in the lexicon. The check below
    // depends on that order: a tie shows the later word, so the later one must not be a spell word
    // of another family.
    for (std::size_t b = a + 1; b < words.size(); ++b) {
      const auto& one = words[a].units;
      const auto& other = words[b].units;
      // Lengths are tested here because, unlike in the default lexicon, nothing has asserted that
      // an entry has two units.
      if (one.size() < 2 || other.size() < 2 || one[0] != other[0] || one[1] != other[1]) continue;
      SCOPED_TRACE(std::string(words[a].word) + " and " + std::string(words[b].word));
      // Two units in common: one family, or a spell word before the other word.
      EXPECT_TRUE(spell_of(words[a].word) == spell_of(words[b].word) || !is_spell(words[b].word));
    }
  }
  // Counts the first units whose last entry is a spell word or a spelling of one. A unit that
  // begins no word is allowed here and adds nothing. The expected count is exact, so reordering
  // the lexicon can change it.
  int onsets_showing_a_spell_word = 0;
  for (int unit = 0; unit < UNIT_COUNT; ++unit) {
    const auto last = std::find_if(words.rbegin(), words.rend(), [&](const auto& e) { return e.units[0] == unit; });
    if (last != words.rend() && is_spell(last->word)) ++onsets_showing_a_spell_word;
  }
  EXPECT_EQ(onsets_showing_a_spell_word, 5) << "every onset of a spell word first shows one";
  for (const char* word : {"огня", "вада", "агонь", "ура", "вол", "водопад"}) {
    EXPECT_NE(find_entry(word, Lexicon::confusable), nullptr) << word;
  }
  for (const auto& word : SPELL_WORDS) {
    const LexiconEntry* entry = find_entry(word, Lexicon::confusable);
    ASSERT_NE(entry, nullptr) << word;
    if (entry->rival.empty()) continue;
    const LexiconEntry* rival = find_entry(entry->rival, Lexicon::confusable);
    ASSERT_NE(rival, nullptr) << word;
    // The reverse of the default lexicon, where the spell word has the higher index and wins the
    // tie against its rival.
    EXPECT_GT(rival - words.data(), entry - words.data()) << word << ": its rival shows instead of it, not it for its rival";
  }
}

// One script and the timeline expected from it. gaps_ms holds one entry fewer than words. When
// there are no words, tail_ms is the length of the whole recording.
struct Layout {
  const char* script;
  std::vector<std::string> words;
  int lead_ms;
  std::vector<int> gaps_ms;  // before each word after the first
  int tail_ms;
};

TEST(SyntheticScript, LaysOutWordsPausesJoinsAndRepeats) {
  // Words stand 300 ms apart unless a pause mark replaces that gap, and marks in a row add up: "|
  // |100" is 600 + 100 = 700. A plus sign makes the gap 0. A pause at the very start or end
  // replaces the usual 500 ms of silence there.
  const std::vector<Layout> cases = {
      {"огонь вода", {"огонь", "вода"}, 500, {300}, 500},
      {"огонь | вода", {"огонь", "вода"}, 500, {600}, 500},
      {"огонь|вода", {"огонь", "вода"}, 500, {600}, 500},
      {"огонь || вода", {"огонь", "вода"}, 500, {1500}, 500},
      {"огонь |800 вода", {"огонь", "вода"}, 500, {800}, 500},
      {"огонь | |100 вода", {"огонь", "вода"}, 500, {700}, 500},
      {"фаер+бол файер+бал", {"фаер", "бол", "файер", "бал"}, 500, {0, 300, 0}, 500},
      {"|200 огонь |60", {"огонь"}, 200, {}, 60},
      {"(дом кот)*2", {"дом", "кот", "дом", "кот"}, 500, {300, 300, 300}, 500},
      {"(дом |)*2 кот", {"дом", "дом", "кот"}, 500, {600, 600}, 500},
      {"дом*3", {"дом", "дом", "дом"}, 500, {300, 300}, 500},
      {"  ", {}, 0, {}, 500},
      {"|800", {}, 0, {}, 800},
  };
  for (const auto& layout : cases) {
    SCOPED_TRACE(layout.script);
    Speech speech = render(layout.script);
    // Fatal, because the loops below index gaps_ms and speech.words by the same positions.
    ASSERT_EQ(words_of(speech.words), layout.words);
    // SAMPLE_RATE / 1000 is 16 samples per millisecond.
    const int length_ms = static_cast<int>(speech.samples.size()) / (SAMPLE_RATE / 1000);
    // Without words there is no front or back to measure from, so only the total length is
    // checked.
    if (speech.words.empty()) {
      EXPECT_EQ(length_ms, layout.tail_ms);
      continue;
    }
    EXPECT_EQ(speech.words.front().start_ms, layout.lead_ms);
    for (std::size_t i = 1; i < speech.words.size(); ++i) {
      EXPECT_EQ(speech.words[i].start_ms - speech.words[i - 1].end_ms, layout.gaps_ms[i - 1]) << i;
    }
    EXPECT_EQ(length_ms - speech.words.back().end_ms, layout.tail_ms);
    for (const auto& word : speech.words) {
      const auto units = static_cast<int>(find_entry(word.word)->units.size());
      // The seed varies the length of a unit, so the check is a range: a word of two units may
      // last 320 to 480 ms.
      EXPECT_GE(word.end_ms - word.start_ms, 160 * units) << word.word;
      EXPECT_LE(word.end_ms - word.start_ms, 240 * units) << word.word;
      EXPECT_FALSE(word.ambiguous);
    }
  }
}

TEST(SyntheticScript, MarksAmbiguousWordsWithAShortBlendedEnd) {
  Speech speech = render("~огонь фаер+бол");
  ASSERT_THAT(words_of(speech.words), ::testing::ElementsAre("огонь", "фаер", "бол"));
  EXPECT_TRUE(speech.words[0].ambiguous);
  // The bounds come to 440 and 600 ms: two units of ordinary length plus 120 ms for the short
  // blended end.
  EXPECT_GE(speech.words[0].end_ms - speech.words[0].start_ms, 2 * 160 + 120);
  EXPECT_LE(speech.words[0].end_ms - speech.words[0].start_ms, 2 * 240 + 120);
  EXPECT_FALSE(speech.words[1].ambiguous);
}

TEST(SyntheticScript, RejectsBadScriptsNamingTheToken) {
  // "~бол": only the spell words have an ambiguous form.
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"огонь неслово", "неслово"}, {"(дом кот", "missing ')'"}, {"дом кот)", "unmatched ')'"},
      {"*3", "'*3'"},               {"дом*0", "'*0'"},           {"(дом)*x", "'*'"},
      {"огонь |8x", "x"},           {"|1234567", "'|1234567'"},  {"~фаер", "фаер"},
      {"фаер+", "'фаер+'"},         {"+бол", "'+бол'"},          {"ОГОНЬ", "ОГОНЬ"},
      {"|60001", "'|60001'"},       {"((дом кот)*40)*26", "more than 2000"},
  };
  // A case passes only if render throws std::invalid_argument and its message contains the given
  // part; another exception type fails the test. The last script shows that the word limit counts
  // words after repetition: 2 * 40 * 26 = 2080, over 2000.
  for (const auto& [script, named] : cases) {
    SCOPED_TRACE(script);
    try {
      render(script);
      ADD_FAILURE() << "accepted";
    } catch (const std::invalid_argument& error) {
      EXPECT_THAT(error.what(), HasSubstr(named));
    }
  }
}

TEST(SyntheticScript, SameSeedSameSamples) {
  const char* script = "огонь ~вода фаер+бол | (дом кот)*2";
  Speech first = render(script);
  // Rendering again with the default seed must match sample for sample, since other tests render a
  // script a second time to learn what a file should hold.
  EXPECT_EQ(render(script).samples, first.samples);
  EXPECT_NE(render(script, {.seed = 2}).samples, first.samples);
}

// Reads up to four bytes, lowest first: 80 3E 00 00 in hex is 128 + 62 * 256 = 16000. The cast to
// unsigned char comes first because a negative char would be sign-extended and set the higher bits
// too.
std::uint32_t little_endian(const std::string& bytes, std::size_t at, int size) {
  std::uint32_t value = 0;
  for (int i = 0; i < size; ++i) value |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + i])) << (8 * i);
  return value;
}

TEST(SyntheticFiles, WavIsPlainSixteenBitMonoAndTruthIsJson) {
  TempDir dir("synthetic-speech-test");
  Speech speech = render("огонь ~вода");
  write_wav(dir.path() / "a.wav", speech.samples);
  write_truth(dir.path() / "a.wav.truth.json", speech.words);

  std::string wav = testing::read_text(dir.path() / "a.wav");
  // 44 bytes of header, then two bytes per sample. Fatal, so the reads at fixed offsets below stay
  // inside the string.
  ASSERT_EQ(wav.size(), 44 + 2 * speech.samples.size());
  EXPECT_EQ(wav.substr(0, 4), "RIFF");
  // The RIFF size leaves out the first eight bytes, the tag and the size field itself.
  EXPECT_EQ(little_endian(wav, 4, 4), wav.size() - 8);
  EXPECT_EQ(wav.substr(8, 8), "WAVEfmt ");
  EXPECT_EQ(little_endian(wav, 20, 2), 1u);  // PCM
  EXPECT_EQ(little_endian(wav, 22, 2), 1u);  // mono
  EXPECT_EQ(little_endian(wav, 24, 4), 16000u);
  EXPECT_EQ(little_endian(wav, 34, 2), 16u);
  EXPECT_EQ(wav.substr(36, 4), "data");
  EXPECT_EQ(little_endian(wav, 40, 4), 2 * speech.samples.size());
  for (std::size_t i = 0; i < speech.samples.size(); i += 997) {
    // The cast to 16 bits brings the sign back: bytes FF FF read as 65535 and become -1.
    EXPECT_EQ(static_cast<std::int16_t>(little_endian(wav, 44 + 2 * i, 2)), speech.samples[i]) << i;
  }

  Json truth = Json::parse(testing::read_text(dir.path() / "a.wav.truth.json"));
  ASSERT_EQ(truth.size(), 2u);
  EXPECT_EQ(truth[1]["word"], "вода");
  EXPECT_EQ(truth[1]["start_ms"], speech.words[1].start_ms);
  EXPECT_EQ(truth[1]["end_ms"], speech.words[1].end_ms);
  EXPECT_EQ(truth[1]["ambiguous"], true);
}

TEST(SyntheticModel, BothVariantsLoadAndOnlyOneFollowsPartials) {
  for (bool follow : {false, true}) {
    SCOPED_TRACE(follow ? "following" : "lagging");
    const auto& dir = testing::synthetic_model_dir(follow);
    for (const char* file : {"conf/mfcc.conf", "conf/model.conf", "am/final.mdl", "graph/HCLG.fst",
                             "graph/words.txt", "graph/phones/word_boundary.int"}) {
      EXPECT_TRUE(std::filesystem::is_regular_file(dir / file)) << file;
    }
    // Compared with follow rather than just expected, so the option must be present in the
    // following model and absent from the lagging one.
    EXPECT_EQ(testing::read_text(dir / "conf/model.conf").find("--determinize-max-delay=10") != std::string::npos, follow);
    // After four bytes of magic number an OpenFst file holds its type as a length and a text, here
    // 6 and "vector". The string needs its explicit length of 10, or it would end at the first
    // zero byte.
    EXPECT_EQ(testing::read_text(dir / "graph/HCLG.fst").substr(4, 10), std::string("\x06\0\0\0vector", 10));
    EXPECT_NE(loaded_model(follow), nullptr);
  }
}

// All lexicon words in order, a long pause after every twelve: libvosk cuts an
// utterance after 20 s, inside a word if need be, unless a pause ended it.
TEST(SyntheticDecoding, EveryLexiconWordComesBackInOrderWithinSixtyMilliseconds) {
  auto words = lexicon_words();
  std::string script;
  // Index 11, 23 and so on get the long pause, the twelfth word of each group.
  for (std::size_t i = 0; i < words.size(); ++i) script += words[i] + (i % 12 == 11 ? " || " : " ");

  for (bool follow : {false, true}) {
    SCOPED_TRACE(follow ? "following" : "lagging");
    for (std::uint64_t seed : {1, 2}) {
      Speech speech = render(script, {.seed = seed});
      // Loading happens on first use, so the first decode of a variant in a process may include
      // it. The time is only printed, never checked.
      auto started = std::chrono::steady_clock::now();
      auto tokens = decode(speech.samples, follow);
      std::chrono::duration<double> took = std::chrono::steady_clock::now() - started;

      // Fatal, because the loop pairs tokens with spoken words by index and a lost or extra word
      // would shift the pairs.
      ASSERT_EQ(words_of(tokens), words);
      std::vector<double> errors;
      for (std::size_t i = 0; i < tokens.size(); ++i) {
        EXPECT_NEAR(tokens[i].start_ms, speech.words[i].start_ms, 60.0) << tokens[i].word;
        EXPECT_NEAR(tokens[i].end_ms, speech.words[i].end_ms, 60.0) << tokens[i].word;
        EXPECT_GE(tokens[i].conf, 0.99) << tokens[i].word;
        errors.push_back(std::abs(tokens[i].start_ms - speech.words[i].start_ms));
        errors.push_back(std::abs(tokens[i].end_ms - speech.words[i].end_ms));
      }
      const double audio_s = static_cast<double>(speech.samples.size()) / SAMPLE_RATE;
      // The last figure is decoding time divided by audio length: 0.1 means ten seconds of speech
      // decoded in one.
      std::cout << "seed " << seed << ": " << tokens.size() << " of " << words.size() << " words right, time error median "
                << median(errors) << " ms, worst " << *std::max_element(errors.begin(), errors.end())
                << " ms, decoding " << took.count() / audio_s << " of real time\n";
    }
  }
}

TEST(SyntheticDecoding, AmbiguousSpellWordsComeOutUnsure) {
  std::string script;
  // Puts the clear form at even positions and the ambiguous form right after it, which the loop
  // below relies on when it steps by two.
  for (const auto& word : SPELL_WORDS) script += word + " ~" + word + " | ";
  for (std::uint64_t seed : {1, 2}) {
    Speech speech = render(script, {.seed = seed});
    auto tokens = decode(speech.samples);
    ASSERT_EQ(words_of(tokens), words_of(speech.words));
    for (std::size_t i = 0; i < tokens.size(); i += 2) {
      SCOPED_TRACE(tokens[i].word);
      EXPECT_GE(tokens[i].conf, 0.99);
      // Two bounds hold the blend in place: under 0.65 the word counts as unsure, and above 0.5 no
      // other word can be likelier. Changing a rival's amplitude can push the confidence out of
      // either side.
      EXPECT_LT(tokens[i + 1].conf, 0.65);
      EXPECT_GT(tokens[i + 1].conf, 0.5) << "still the most likely word";
      EXPECT_NEAR(tokens[i + 1].start_ms, speech.words[i + 1].start_ms, 60.0);
      EXPECT_NEAR(tokens[i + 1].end_ms, speech.words[i + 1].end_ms, 60.0);
      std::cout << tokens[i + 1].word << " ~ " << tokens[i + 1].conf << '\n';
    }
  }
}

TEST(SyntheticDecoding, JoinedFireballHalvesAreAdjacentTokens) {
  // Six pairs, so tokens i and i + 1 belong together for even i. The first four are joined; the
  // last two are the same kind of halves spoken apart.
  Speech speech = render("фаер+бол | файер+бал | файр+бол | фаер+был | фаер бол | файер бал");
  auto tokens = decode(speech.samples);
  ASSERT_EQ(words_of(tokens), words_of(speech.words));
  for (std::size_t i = 0; i < tokens.size(); i += 2) {
    SCOPED_TRACE(tokens[i].word + " " + tokens[i + 1].word);
    const double gap = tokens[i + 1].start_ms - tokens[i].end_ms;
    // The rendered times, not the script, tell the two kinds apart: joined halves share one
    // instant. Decoded times are less exact, so a joined pair may overlap by 30 ms or stand 100 ms
    // apart, while the normal 300 ms gap must stay above 200.
    if (speech.words[i].end_ms == speech.words[i + 1].start_ms) {
      EXPECT_GE(gap, -30.0);
      EXPECT_LE(gap, 100.0);
    } else {
      EXPECT_GT(gap, 200.0);
    }
  }
}

// Counts frames by where they lie. A frame that straddles the edge of a word belongs to neither
// group, so the totals do not add up to the number of frames.
struct VoicedFrames {
  int in_words = 0, in_words_voiced = 0;
  int in_pauses = 0, in_pauses_voiced = 0, in_pauses_detector = 0;
  int longest_unvoiced_ms = 0;  // between the first word's start and the last word's end
};

// The detector is made anew for each recording because it adapts to what it has heard, and the
// frames go to it in order. The speech must hold at least one word, since front and back are read.
VoicedFrames voiced_frames(const Speech& speech) {
  auto detector = make_webrtc_detector();
  VoicedFrames counts;
  int unvoiced_run_ms = 0;
  // A remainder shorter than one frame at the end is left out.
  for (std::size_t at = 0; at + FRAME_SAMPLES <= speech.samples.size(); at += FRAME_SAMPLES) {
    std::span<const std::int16_t> frame(speech.samples.data() + at, FRAME_SAMPLES);
    double energy = 0.0;
    // Scales samples to the range of VOICED_RMS. A constant level of 98 gives an RMS of about
    // 0.00299 and stays below the gate; 99 gives about 0.00302 and passes.
    for (std::int16_t sample : frame) energy += (sample / 32768.0) * (sample / 32768.0);
    // Called before the level is looked at, so the detector also hears the quiet frames. Placed
    // behind the && below, it would be skipped for them and lose its continuous stream.
    const bool speech_heard = detector->is_speech(frame);
    const bool voiced = std::sqrt(energy / FRAME_SAMPLES) > VOICED_RMS && speech_heard;

    const int from_ms = static_cast<int>(at / FRAME_SAMPLES) * FRAME_MS;
    const int to_ms = from_ms + FRAME_MS;
    bool inside = false;
    bool touches = false;
    for (const auto& word : speech.words) {
      // For a word that starts at 510 ms the frame from 500 to 520 touches it without being
      // inside; the one from 520 to 540 is inside.
      inside = inside || (from_ms >= word.start_ms && to_ms <= word.end_ms);
      touches = touches || (to_ms > word.start_ms && from_ms < word.end_ms);
    }
    if (inside) {
      ++counts.in_words;
      counts.in_words_voiced += voiced ? 1 : 0;
    } else if (!touches) {
      ++counts.in_pauses;
      counts.in_pauses_voiced += voiced ? 1 : 0;
      counts.in_pauses_detector += speech_heard ? 1 : 0;
    }
    // Limited to the stretch from the first word to the last, or the silence at both ends would
    // count as the longest run.
    if (from_ms >= speech.words.front().start_ms && to_ms <= speech.words.back().end_ms) {
      unvoiced_run_ms = voiced ? 0 : unvoiced_run_ms + FRAME_MS;
      counts.longest_unvoiced_ms = std::max(counts.longest_unvoiced_ms, unvoiced_run_ms);
    }
  }
  return counts;
}

TEST(SyntheticVoiceActivity, WordsAreVoicedAndPausesAreNot) {
  auto words = lexicon_words();
  const std::string script = join(words, " ") + " || ~огонь фаер+бол |800 ~молния дом";
  for (std::uint64_t seed : {1, 2, 3}) {
    VoicedFrames counts = voiced_frames(render(script, {.seed = seed}));
    // Cast first, since dividing two ints would leave only 0 or 1.
    const double words_voiced = static_cast<double>(counts.in_words_voiced) / counts.in_words;
    const double pauses_voiced = static_cast<double>(counts.in_pauses_voiced) / counts.in_pauses;
    EXPECT_GE(words_voiced, 0.9);
    EXPECT_LE(pauses_voiced, 0.05);
    std::cout << "seed " << seed << ": voiced " << counts.in_words_voiced << " of " << counts.in_words
              << " frames inside words, " << counts.in_pauses_voiced << " of " << counts.in_pauses
              << " in pauses (detector alone " << counts.in_pauses_detector << ")\n";
  }
}

// A segment ends after 380 ms without voice; normal gaps must never add up to that.
TEST(SyntheticVoiceActivity, LongSpeechKeepsOneSegmentGoing) {
  // Sixty words with ordinary gaps and no pause marks, ambiguous and joined ones among them. The
  // assertion below makes sure the speech really is long, over 40 seconds.
  Speech speech = render("(огонь дом ~вода кот фаер+бол)*10");
  ASSERT_GT(speech.samples.size(), 40u * SAMPLE_RATE);
  VoicedFrames counts = voiced_frames(speech);
  // Runs grow in steps of 20 ms, so 360 is the longest that passes. A 300 ms gap leaves room for
  // about three more unvoiced frames at the edges of the words around it.
  EXPECT_LT(counts.longest_unvoiced_ms, 380);
  std::cout << "longest unvoiced run " << counts.longest_unvoiced_ms << " ms in "
            << speech.samples.size() / SAMPLE_RATE << " s of speech\n";
}

// Inside single quotes the shell takes everything literally except the quote itself, so that one
// closes the string, adds an escaped quote and opens it again: it's becomes 'it'\''s'.
std::string quoted(const std::string& text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

TEST(SyntheticSpeechTool, WritesModelAndWavWithTruthAndRefusesBadScripts) {
  const std::string tool = std::string(VOICE_WORKER_BUILD_DIR) + "/synthetic-speech";
  // Skips instead of failing, so the other tests can run from a build that lacks the tool.
  if (!std::filesystem::exists(tool)) GTEST_SKIP() << tool << " is not built";
  TempDir dir("synthetic-speech-test");
  const auto model = dir.path() / "model";
  const auto wav = dir.path() / "speech.wav";
  const auto err = dir.path() / "err.txt";

  ASSERT_EQ(std::system((quoted(tool) + " model " + quoted(model) + " --follow-partials").c_str()), 0);
  EXPECT_NE(testing::read_text(model / "conf/model.conf").find("--determinize-min-chunk-size=5"), std::string::npos);
  // Byte equality with the fixture's graph also requires that writing the same model twice gives
  // the same file.
  EXPECT_EQ(testing::read_text(model / "graph/HCLG.fst"), testing::read_text(testing::synthetic_model_dir(true) / "graph/HCLG.fst"));

  // The script is in single quotes because the shell would otherwise read its | as a pipe.
  ASSERT_EQ(std::system((quoted(tool) + " wav " + quoted(wav) + " 'огонь |800 фаер+бол' --seed 3").c_str()), 0);
  // Rendered here with the same script and seed, so the length of the tool's file and its word
  // times can be compared with known values.
  Speech expected = render("огонь |800 фаер+бол", {.seed = 3});
  EXPECT_EQ(testing::read_text(wav).size(), 44 + 2 * expected.samples.size());
  Json truth = Json::parse(testing::read_text(wav.string() + ".truth.json"));
  ASSERT_EQ(truth.size(), 3u);
  EXPECT_EQ(truth[2]["word"], "бол");
  EXPECT_EQ(truth[2]["start_ms"], expected.words[2].start_ms);

  const auto bad = dir.path() / "bad.wav";
  int status = std::system((quoted(tool) + " wav " + quoted(bad) + " 'огонь неслово' 2>" + quoted(err)).c_str());
  // std::system returns a wait status, not an exit code; WEXITSTATUS means something only once
  // WIFEXITED holds.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1);
  EXPECT_THAT(testing::read_text(err), HasSubstr("unknown word 'неслово'"));
  // A refused script must not leave a WAV behind, not even an empty one.
  EXPECT_FALSE(std::filesystem::exists(bad));
}

}  // namespace
}  // namespace voice::synthetic
