// The spell words said against those reported, for end-to-end runs: aligned
// in order with the fewest edits, and what is left over sorted into lost,
// doubled (a second report of a word said next to it) and changed (reported
// as another spell word).
#pragma once

#include <algorithm>
#include <cstddef>
#include <sstream>
#include <string>
#include <vector>

namespace voice::testing {

struct SpellTally {
  std::size_t said = 0, reported = 0, lost = 0, doubled = 0, changed = 0, other = 0;
  std::vector<std::string> differences;  // one line each, with where the word was said

  bool exact() const { return lost == 0 && doubled == 0 && changed == 0 && other == 0 && said == reported; }
  std::string summary() const {
    std::ostringstream out;
    out << "said " << said << ", reported " << reported << ", lost " << lost << ", doubled " << doubled
        << ", changed " << changed << ", other extra " << other;
    return out.str();
  }
};

// `said_at_ms`, when given, holds when each said word began, for the differences.
inline SpellTally tally_spell_words(const std::vector<std::string>& said, const std::vector<std::string>& reported,
                                    const std::vector<double>& said_at_ms = {}) {
  SpellTally tally;
  tally.said = said.size();
  tally.reported = reported.size();
  auto where = [&](std::size_t i) {
    std::ostringstream out;
    out << "said word " << i;
    if (i < said_at_ms.size()) out << " (at " << said_at_ms[i] << " ms)";
    return out.str();
  };
  const std::size_t n = said.size(), m = reported.size();
  // cost[i][j]: fewest edits that turn said[i..] into reported[j..].
  std::vector<std::vector<std::size_t>> cost(n + 1, std::vector<std::size_t>(m + 1, 0));
  for (std::size_t i = n + 1; i-- > 0;) {
    for (std::size_t j = m + 1; j-- > 0;) {
      if (i == n || j == m) {
        cost[i][j] = (n - i) + (m - j);
      } else {
        cost[i][j] = std::min({cost[i + 1][j + 1] + (said[i] == reported[j] ? 0 : 1), cost[i + 1][j] + 1,
                               cost[i][j + 1] + 1});
      }
    }
  }
  std::size_t i = 0, j = 0;
  while (i < n || j < m) {
    if (i < n && j < m && cost[i][j] == cost[i + 1][j + 1] + (said[i] == reported[j] ? 0 : 1)) {
      if (said[i] != reported[j]) {
        ++tally.changed;
        tally.differences.push_back(where(i) + " " + said[i] + " reported as " + reported[j]);
      }
      ++i, ++j;
    } else if (i < n && cost[i][j] == cost[i + 1][j] + 1) {
      ++tally.lost;
      tally.differences.push_back(where(i) + " " + said[i] + " lost");
      ++i;
    } else {
      const bool next_to_said = (i > 0 && said[i - 1] == reported[j]) || (i < n && said[i] == reported[j]);
      ++(next_to_said ? tally.doubled : tally.other);
      tally.differences.push_back(reported[j] + (next_to_said ? " reported twice" : " reported unsaid") + " before " +
                                  (i < n ? where(i) : std::string("the end")));
      ++j;
    }
  }
  return tally;
}

}  // namespace voice::testing
