// The spell words said against those reported, for end-to-end runs: matched
// in order by the sequence matcher, and what is left over sorted into lost,
// doubled (a second report of a word said next to it) and changed (reported
// as another spell word).
#pragma once

#include <algorithm>
#include <cstddef>
#include <sstream>
#include <string>
#include <vector>

#include "recognition/sequence_matcher.h"

namespace voice::testing {

struct SpellTally {
  std::size_t said = 0, reported = 0, lost = 0, doubled = 0, changed = 0, other = 0;

  bool exact() const { return lost == 0 && doubled == 0 && changed == 0 && other == 0 && said == reported; }
  std::string summary() const {
    std::ostringstream out;
    out << "said " << said << ", reported " << reported << ", lost " << lost << ", doubled " << doubled
        << ", changed " << changed << ", other extra " << other;
    return out.str();
  }
};

inline SpellTally tally_spell_words(const std::vector<std::string>& said, const std::vector<std::string>& reported) {
  SpellTally tally{.said = said.size(), .reported = reported.size()};
  auto said_near = [&](std::size_t a, const std::string& word) {
    return (a > 0 && said[a - 1] == word) || (a < said.size() && said[a] == word);
  };
  for (const EditBlock& block : edit_script(said, reported)) {
    const std::size_t a = block.a_end - block.a_begin;
    const std::size_t b = block.b_end - block.b_begin;
    switch (block.tag) {
      case EditTag::equal:
        break;
      case EditTag::remove:
        tally.lost += a;
        break;
      case EditTag::replace:
        tally.changed += std::min(a, b);
        tally.lost += a > b ? a - b : 0;
        tally.other += b > a ? b - a : 0;
        break;
      case EditTag::insert:
        for (std::size_t j = block.b_begin; j < block.b_end; ++j) {
          (said_near(block.a_begin, reported[j]) ? tally.doubled : tally.other) += 1;
        }
        break;
    }
  }
  return tally;
}

}  // namespace voice::testing
