#include "recognition/sequence_matcher.h"

#include <algorithm>
#include <tuple>

namespace voice {
namespace {

struct Match {
  std::size_t a, b, size;
};

// The longest run of equal words in a[alo, ahi) and b[blo, bhi). Scanning a and
// then b in ascending order and keeping only a strictly longer run picks, among
// equally long runs, the one that starts earliest in a, then earliest in b.
Match longest_match(const std::vector<std::string>& a, const std::vector<std::string>& b, std::size_t alo,
                    std::size_t ahi, std::size_t blo, std::size_t bhi) {
  Match best{alo, blo, 0};
  // run[j + 1 - blo]: length of the run of equal words ending at (i - 1, j).
  std::vector<std::size_t> run(bhi - blo + 1, 0), next(bhi - blo + 1, 0);
  for (std::size_t i = alo; i < ahi; ++i) {
    for (std::size_t j = blo; j < bhi; ++j) {
      const std::size_t k = a[i] == b[j] ? run[j - blo] + 1 : 0;
      next[j + 1 - blo] = k;
      if (k > best.size) best = {i + 1 - k, j + 1 - k, k};
    }
    std::swap(run, next);
  }
  return best;
}

void collect_matches(const std::vector<std::string>& a, const std::vector<std::string>& b, std::size_t alo,
                     std::size_t ahi, std::size_t blo, std::size_t bhi, std::vector<Match>& out) {
  const Match m = longest_match(a, b, alo, ahi, blo, bhi);
  if (m.size == 0) return;
  collect_matches(a, b, alo, m.a, blo, m.b, out);
  out.push_back(m);
  collect_matches(a, b, m.a + m.size, ahi, m.b + m.size, bhi, out);
}

}  // namespace

std::vector<EditBlock> edit_script(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  std::vector<Match> matches;
  collect_matches(a, b, 0, a.size(), 0, b.size(), matches);

  std::vector<Match> joined;
  for (const Match& m : matches) {
    if (!joined.empty() && joined.back().a + joined.back().size == m.a && joined.back().b + joined.back().size == m.b) {
      joined.back().size += m.size;
    } else {
      joined.push_back(m);
    }
  }
  joined.push_back({a.size(), b.size(), 0});

  std::vector<EditBlock> blocks;
  std::size_t i = 0, j = 0;
  for (const Match& m : joined) {
    if (i < m.a && j < m.b) {
      blocks.push_back({EditTag::replace, i, m.a, j, m.b});
    } else if (i < m.a) {
      blocks.push_back({EditTag::remove, i, m.a, j, m.b});
    } else if (j < m.b) {
      blocks.push_back({EditTag::insert, i, m.a, j, m.b});
    }
    if (m.size > 0) blocks.push_back({EditTag::equal, m.a, m.a + m.size, m.b, m.b + m.size});
    i = m.a + m.size;
    j = m.b + m.size;
  }
  return blocks;
}

std::size_t first_appended(const std::vector<EditBlock>& script, std::size_t a_size, std::size_t b_size) {
  if (script.empty() || script.back().tag != EditTag::insert || script.back().a_begin < a_size) return b_size;
  return script.back().b_begin;
}

}  // namespace voice
