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
const std::vector<LexiconEntry>& lexicon() {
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

const LexiconEntry* find_entry(std::string_view word) {
  for (const auto& entry : lexicon()) {
    if (entry.word == word) return &entry;
  }
  return nullptr;
}

std::vector<std::string> lexicon_words() {
  std::vector<std::string> words;
  for (const auto& entry : lexicon()) words.emplace_back(entry.word);
  return words;
}

}  // namespace voice::synthetic
