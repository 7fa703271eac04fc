/*
 * Draws a random speech case from a seed. pools_for sorts the lexicon's words by their role for
 * the recognizer; CaseMaker then builds a script from those pools, renders it to learn when each
 * word sounds, and places the edits by those times. All choices come from one random stream, so
 * their order is part of the result: an added or moved draw changes the cases that existing seeds
 * give.
 */
#include "tools/speech_fuzzer/case_maker.h"

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "recognition/vocabulary.h"
#include "tools/synthetic_speech/lexicon.h"
#include "tools/synthetic_speech/random.h"

namespace voice::fuzz {
namespace {

using synthetic::Lexicon;

// The words a script draws from, by what they are to the recognizer.
struct WordPools {
  // Entries are written in script notation, ready to be appended to the script text.
  std::vector<std::string> spell;       // canonical spell words
  std::vector<std::string> aliases;     // other spellings of spell words
  std::vector<std::string> ambiguous;   // "~word": spell words with a rival
  std::vector<std::string> fireballs;   // "prefix+suffix"
  std::vector<std::string> ordinary;
  std::vector<std::string> prefixes;    // lone first halves of a fireball
  std::vector<std::string> suffixes;
};

// Words that some spell word has as its rival: they begin like it.
std::vector<std::string> rivals(Lexicon lexicon) {
  // May hold a rival twice when two words share it; it is only searched, so that does no harm.
  std::vector<std::string> out;
  for (const std::string& word : synthetic::lexicon_words(lexicon)) {
    const std::string_view rival = synthetic::find_entry(word, lexicon)->rival;
    if (!rival.empty()) out.emplace_back(rival);
  }
  return out;
}

WordPools pools_for(Lexicon lexicon) {
  WordPools pools;
  const std::vector<std::string> rival_words = rivals(lexicon);
  auto is_rival = [&](const std::string& word) {
    return std::find(rival_words.begin(), rival_words.end(), word) != rival_words.end();
  };
  for (const std::string& word : synthetic::lexicon_words(lexicon)) {
    const synthetic::LexiconEntry* entry = synthetic::find_entry(word, lexicon);
    const std::string canonical = canonical_word(word);
    // The halves are tested before the spell words, so a half lands in its own pool whatever
    // canonical_word makes of it.
    if (FIREBALL_PREFIXES.contains(word)) {
      pools.prefixes.push_back(word);
    } else if (FIREBALL_SUFFIXES.contains(word)) {
      pools.suffixes.push_back(word);
    } else if (is_spell_word(canonical)) {
      (canonical == word ? pools.spell : pools.aliases).push_back(word);
      // Added besides the plain entry, so a word with a rival can be drawn both clear and
      // ambiguous.
      if (!entry->rival.empty()) pools.ambiguous.push_back("~" + word);
    } else if (entry->units.size() > 1 && (lexicon == Lexicon::confusable || !is_rival(word))) {
      // A one-unit word is the first unit of a spell word, which the partial shows for all of it;
      // in the plain lexicon a rival shows its spell word until its last unit.
      pools.ordinary.push_back(word);
    }
  }
  for (const std::string& prefix : pools.prefixes) {
    // Every prefix is paired with every suffix: 3 prefixes and 2 suffixes would give 6 fireballs.
    for (const std::string& suffix : pools.suffixes) pools.fireballs.push_back(prefix + "+" + suffix);
  }
  return pools;
}

class CaseMaker {
 public:
  // The arithmetic is unsigned and wraps, so any seed is valid; seed 0 starts the stream at 17.
  // The pools need no random draws.
  CaseMaker(const ModelKind& model, std::uint64_t seed)
      : model_(model), pools_(pools_for(model.lexicon)), random_(seed * 0x9E3779B97F4A7C15ULL + 17) {}

  SpeechCase make(std::uint64_t seed) {
    SpeechCase made{model_, script(), seed, {}};
    synthetic::RenderOptions options;
    options.lexicon = model_.lexicon;
    options.seed = seed;
    // run_case renders with the same lexicon and seed, so the word times used to place the edits
    // are the ones the edits will meet there.
    made.edits = edits(synthetic::render(made.script, options));
    return made;
  }

 private:
  double uniform() { return random_.uniform(); }
  // Both ends are included, provided uniform() stays below 1: between(1, 12) gives 1 for 0.0 and
  // 12 for 0.99.
  int between(int low, int high) { return low + static_cast<int>(uniform() * (high - low + 1)); }
  // The pool must not be empty, as even index 0 would then be out of range.
  const std::string& pick(const std::vector<std::string>& from) {
    return from[static_cast<std::size_t>(uniform() * static_cast<double>(from.size()))];
  }

  std::string word() {
    // The limits are cumulative: 30% canonical words, 8% aliases, 7% fireballs, 7% ambiguous, 4%
    // prefixes, 2% suffixes and the remaining 42% ordinary words.
    const double r = uniform();
    if (r < 0.30) return pick(pools_.spell);
    if (r < 0.38) return pick(pools_.aliases);
    if (r < 0.45) return pick(pools_.fireballs);
    if (r < 0.52) return pick(pools_.ambiguous);
    if (r < 0.56) return pick(pools_.prefixes);
    if (r < 0.58) return pick(pools_.suffixes);
    return pick(pools_.ordinary);
  }

  std::string script() {
    const bool long_talk = uniform() < 0.35;
    const int words = long_talk ? between(30, 70) : between(1, 12);
    std::string text = uniform() < 0.6 ? "|" + std::to_string(between(100, 4000)) + " " : "";
    int joined_left = 0;
    std::string previous;
    for (int i = 0; i < words; ++i) {
      std::string next = word();
      // Two lone halves side by side would be a fireball with a gap: the raw path joins those by design.
      while (is_prefix(previous) && is_suffix(next)) next = word();
      if (i > 0) text += separator(long_talk, joined_left);
      text += next;
      previous = next;
    }
    return text;
  }

  // joined_left belongs to script() and carries a gapless stretch from call to call. The call that
  // starts one returns a "+" itself, so a draw of 4 gives 5 joins in a row.
  std::string separator(bool long_talk, int& joined_left) {
    if (joined_left > 0) {
      --joined_left;
      return "+";
    }
    const double r = uniform();
    if (long_talk && r < 0.04) {
      joined_left = between(4, 20);
      return "+";
    }
    // In long talk 4% of draws start a stretch, 3% pause, 3% join once and the rest are plain
    // gaps. Short talk never starts a stretch, so its pauses also take that first 4% and come to
    // 29%.
    const double pause_share = long_talk ? 0.03 : 0.25;
    if (r < 0.04 + pause_share) {
      const double kind = uniform();
      if (kind < 0.4) return " | ";
      if (kind < 0.55) return " || ";
      return " |" + std::to_string(between(100, 1200)) + " ";
    }
    if (r < 0.04 + pause_share + 0.03) return "+";
    return " ";
  }

  bool is_prefix(const std::string& item) const {
    return std::find(pools_.prefixes.begin(), pools_.prefixes.end(), item) != pools_.prefixes.end();
  }
  bool is_suffix(const std::string& item) const {
    return std::find(pools_.suffixes.begin(), pools_.suffixes.end(), item) != pools_.suffixes.end();
  }

  std::vector<AudioEdit> edits(const synthetic::Speech& speech) {
    const auto& words = speech.words;
    const int length_ms = static_cast<int>(speech.samples.size()) / (synthetic::SAMPLE_RATE / 1000);
    const double r = uniform();
    std::vector<AudioEdit> made;
    // The dropouts and the release index into the words, so a speech without words has to leave
    // here.
    if (r < 0.25 || words.empty()) return made;
    if (r < 0.40) {
      // Yields nothing when no pause is long enough, so this branch can end without an edit.
      if (auto dropout = dropout_in_pause(words)) made.push_back(*dropout);
      if (uniform() < 0.2) {
        if (auto second = dropout_in_pause(words)) made.push_back(*second);
      }
    } else if (r < 0.55) {
      made.push_back(dropout_in_word(words, length_ms));
      if (uniform() < 0.2) made.push_back(dropout_in_word(words, length_ms));
    } else if (r < 0.70) {
      made.push_back(gate());
    } else if (r < 0.90) {
      made.push_back(release(words, length_ms));
    } else {
      made.push_back(gate());
      made.push_back(release(words, length_ms));
    }
    return made;
  }

  std::optional<AudioEdit> dropout_in_pause(const std::vector<synthetic::SpokenWord>& words) {
    std::vector<std::pair<int, int>> pauses;
    for (std::size_t i = 0; i + 1 < words.size(); ++i) {
      // 30 ms is room for the shortest dropout, 10 ms, with at least 5 ms kept on either side. In
      // a pause of 1000-1030 the length is 10 to 20, and a length of 20 can start only at 1005.
      if (words[i + 1].start_ms - words[i].end_ms >= 30) pauses.emplace_back(words[i].end_ms, words[i + 1].start_ms);
    }
    if (pauses.empty()) return std::nullopt;
    const auto [from, to] = pauses[static_cast<std::size_t>(uniform() * static_cast<double>(pauses.size()))];
    const int length = between(10, std::min(300, to - from - 10));
    const int start = between(from + 5, to - 5 - length);
    return AudioEdit{EditKind::zero, start, start + length, 0};
  }

  AudioEdit dropout_in_word(const std::vector<synthetic::SpokenWord>& words, int length_ms) {
    const auto& w = words[static_cast<std::size_t>(uniform() * static_cast<double>(words.size()))];
    const int start = between(w.start_ms, w.end_ms - 10);
    // Clipped because apply_edits throws for a dropout that runs past the audio's end.
    const int end = std::min(length_ms, start + between(10, 300));
    return AudioEdit{EditKind::zero, start, end, 0};
  }

  AudioEdit gate() {
    // Zero stands twice to make a gate without margin come up one time in three. The index range
    // below must follow the number of entries.
    static constexpr int MARGINS[] = {0, 0, 10, 20, 50, 100};
    return AudioEdit{EditKind::gate, 0, 0, MARGINS[between(0, 5)]};
  }

  AudioEdit release(const std::vector<synthetic::SpokenWord>& words, int length_ms) {
    // Mostly a spell word just said, as a player lets go of the key after a spell.
    std::vector<const synthetic::SpokenWord*> spell;
    for (const auto& w : words) {
      // A fireball is spoken as two words here, so its suffix stands for the moment the spell has
      // been said; lone suffixes count as well.
      if (is_spell_word(canonical_word(w.word)) || FIREBALL_SUFFIXES.contains(w.word)) spell.push_back(&w);
    }
    const synthetic::SpokenWord& w =
        !spell.empty() && uniform() < 0.7 ? *spell[static_cast<std::size_t>(uniform() * static_cast<double>(spell.size()))]
                                          : words[static_cast<std::size_t>(uniform() * static_cast<double>(words.size()))];
    // Starts three tenths into the word: for one at 1000-1500 the release falls between 1150 and
    // 1800, or at the audio's end if that comes first.
    const int from = w.start_ms + (w.end_ms - w.start_ms) * 3 / 10;
    return AudioEdit{EditKind::release, std::min(length_ms, between(from, w.end_ms + 300)), 0, 0};
  }

  ModelKind model_;
  WordPools pools_;
  synthetic::Random random_;
};

}  // namespace

// The seed serves twice: it starts the random stream here and is stored in the case to seed the
// rendering.
SpeechCase random_case(const ModelKind& model, std::uint64_t seed) { return CaseMaker(model, seed).make(seed); }

}  // namespace voice::fuzz
