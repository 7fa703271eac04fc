#include "tools/synthetic_speech/lexicon.h"

#include <cmath>

#include "tools/synthetic_speech/synthetic_speech.h"

namespace voice::synthetic {
namespace {

double mel(double hz) { return 1127.0 * std::log(1.0 + hz / 700.0); }
double inverse_mel(double m) { return 700.0 * (std::exp(m / 1127.0) - 1.0); }

}  // namespace

double mel_bin_centre_hz(int bin) {
  double step = (mel(MEL_HIGH_HZ) - mel(MEL_LOW_HZ)) / (MEL_BINS + 1);
  return inverse_mel(mel(MEL_LOW_HZ) + (bin + 1) * step);
}

namespace {

// Rules that keep decoding unambiguous (tests check them):
// - every word has two or three units, never the same unit twice in a row, and
//   no two words share a sequence, so no word is the join of two others;
// - no two-unit word is the start or the end of a three-unit word, or one
//   stray frame of noise at an edge would turn one into the other;
// - a fireball prefix ends on another unit than any suffix starts with, so
//   the joined halves keep their boundary.
// While the first units of a word are heard, the partial hypothesis shows
// whichever word sharing them has the highest id. So the rivals come first
// and the ordinary words last, and only a spell word, its rival and its other
// spellings share two units: a partial may briefly show an ordinary word for
// the first unit of a spell word, never for most of it.
// The spell words end on unit 4 or 5 after a unit far from both, and their
// rivals end on the other one: that pair blends evenly (see "~word").
const std::vector<LexiconEntry>& plain_lexicon() {
  static const std::vector<LexiconEntry> entries = {
      {"сад", {0, 1, 5}},
      {"лес", {1, 0, 4}},
      {"мир", {2, 0, 5}},
      {"час", {3, 0, 5}},
      {"нос", {4, 1, 5}},
      {"сон", {5, 2, 4}},
      {"чай", {0, 2, 5}},
      {"суп", {1, 2, 4}},

      {"огонь", {0, 1, 4}, "сад", 0.905},
      {"вода", {1, 0, 5}, "лес", 1.05},
      {"воздух", {2, 0, 4}, "мир", 0.905},
      {"электро", {3, 0, 4}, "час", 0.905},
      {"фаербол", {4, 1, 4}, "нос", 0.905},
      {"волна", {5, 2, 5}, "сон", 1.05},
      {"ураган", {0, 2, 4}, "чай", 0.905},
      {"молния", {1, 2, 5}, "суп", 1.05},

      {"огня", {0, 3}},
      {"агонь", {3, 1}},
      {"воды", {1, 3}},
      {"вада", {2, 3}},
      {"воздуха", {2, 0, 1}},
      {"електро", {3, 4}},
      {"электричество", {3, 0, 1}},
      {"файербол", {4, 1, 0}},
      {"волны", {2, 1}},
      {"урагана", {0, 2, 0}},
      {"молнии", {1, 2, 0}},

      {"фаер", {4, 0}},
      {"файер", {4, 3}},
      {"файр", {4, 2}},
      {"бол", {5, 0}},
      {"бал", {5, 1}},
      {"был", {5, 3}},

      {"дом", {3, 2}},
      {"кот", {3, 5}},
      {"стол", {4, 5}},
      {"окно", {5, 4}},
      {"мама", {0, 4, 1}},
      {"привет", {1, 4, 1}},
      {"игра", {2, 5, 2}},
      {"книга", {0, 5, 2}},
  };
  return entries;
}

// Words share onsets on purpose; each onset group is ordered so that:
// - the last word of the group, the one a partial shows while only the first
//   unit has been heard, is a spell word (огонь, воздух, молния, фаербол; for
//   "э" the alias "агонь"), so the first unit of every other word in the group,
//   spell word or not, briefly shows a wrong spell word;
// - a word that shares two or more units with a spell word (its rival, "ура",
//   "вол", "водопад") comes after it, so the partial shows that word rather
//   than the spell word until the units part; spell words share no more than
//   their first unit with one another;
// - the group winners have no rival: it would outrank them;
// - a one-unit word for each onset ("у", "в", "м", "э", "ф"), first in id order,
//   so a word cut off after its first unit ends as that sound, as a cut-off
//   syllable does, rather than as whichever longer word libvosk can force.
// As in the plain lexicon no two-unit word is the end of a longer word and no
// word is the join of two longer ones; only the shared starts are new.
const std::vector<LexiconEntry>& confusable_lexicon() {
  static const std::vector<LexiconEntry> entries = {
      {"у", {0}},
      {"в", {1}},
      {"м", {2}},
      {"э", {3}},
      {"ф", {4}},

      {"урагана", {0, 2, 0}},
      {"ураган", {0, 2, 4}, "чай", 0.905},
      {"чай", {0, 2, 5}},
      {"ура", {0, 2}},
      {"огня", {0, 3}},
      {"окно", {0, 4, 1}},
      {"огонь", {0, 1, 4}},

      {"воды", {1, 0, 1}},
      {"вада", {1, 5}},
      {"вода", {1, 0, 5}, "лес", 1.05},
      {"лес", {1, 0, 4}},
      {"водопад", {1, 0, 5, 2}},
      {"волны", {1, 2, 0}},
      {"волна", {1, 2, 5}, "сон", 1.05},
      {"сон", {1, 2, 4}},
      {"вол", {1, 2}},
      {"воздуха", {1, 3, 0}},
      {"воздух", {1, 3, 4}},

      {"молнии", {2, 0, 1}},
      {"мама", {2, 4, 1}},
      {"мост", {2, 3}},
      {"молния", {2, 0, 5}},

      {"електро", {3, 2}},
      {"электричество", {3, 0, 1}},
      {"электро", {3, 0, 4}, "час", 0.905},
      {"час", {3, 0, 5}},
      {"эхо", {3, 5}},
      {"агонь", {3, 1}},

      {"файербол", {4, 1, 0}},
      {"фаер", {4, 0}},
      {"файер", {4, 3}},
      {"файр", {4, 2}},
      {"фото", {4, 5}},
      {"фаербол", {4, 1, 4}},

      {"бол", {5, 0}},
      {"бал", {5, 1}},
      {"был", {5, 3}},
      {"нос", {5, 4}},
  };
  return entries;
}

}  // namespace

const std::vector<LexiconEntry>& lexicon(Lexicon kind) {
  return kind == Lexicon::confusable ? confusable_lexicon() : plain_lexicon();
}

const LexiconEntry* find_entry(std::string_view word, Lexicon kind) {
  for (const auto& entry : lexicon(kind)) {
    if (entry.word == word) return &entry;
  }
  return nullptr;
}

std::vector<std::string> lexicon_words(Lexicon kind) {
  std::vector<std::string> words;
  for (const auto& entry : lexicon(kind)) words.emplace_back(entry.word);
  return words;
}

}  // namespace voice::synthetic
