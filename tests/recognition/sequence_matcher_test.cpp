#include "recognition/sequence_matcher.h"

#include <gtest/gtest.h>

namespace voice {
namespace {

using Words = std::vector<std::string>;
constexpr auto E = EditTag::equal;
constexpr auto R = EditTag::replace;
constexpr auto I = EditTag::insert;
constexpr auto D = EditTag::remove;

struct Case {
  Words a, b;
  std::vector<EditBlock> blocks;
};

std::string show(const std::vector<EditBlock>& blocks) {
  const char* names[] = {"equal", "replace", "insert", "delete"};
  std::string out;
  for (const auto& x : blocks) {
    out += std::string(names[static_cast<int>(x.tag)]) + " a[" + std::to_string(x.a_begin) + "," +
           std::to_string(x.a_end) + ") b[" + std::to_string(x.b_begin) + "," + std::to_string(x.b_end) + "); ";
  }
  return out;
}

// Expected scripts are those of Python's difflib.SequenceMatcher(None, a, b,
// autojunk=False).get_opcodes(), which breaks ties the same way.
TEST(SequenceMatcher, EditScripts) {
  const Case cases[] = {
      // The reconciliation examples of the timed path.
      {{}, {"огонь"}, {{I, 0, 0, 0, 1}}},
      {{"огонь"}, {"огонь", "вода"}, {{E, 0, 1, 0, 1}, {I, 1, 1, 1, 2}}},
      {{"огонь"}, {"огонь", "огонь"}, {{E, 0, 1, 0, 1}, {I, 1, 1, 1, 2}}},
      {{"огонь"}, {"вода"}, {{R, 0, 1, 0, 1}}},
      {{"огонь"}, {"вода", "огонь"}, {{I, 0, 0, 0, 1}, {E, 0, 1, 1, 2}}},
      {{"огонь"}, {}, {{D, 0, 1, 0, 0}}},
      {{"огонь", "вода"}, {"огонь"}, {{E, 0, 1, 0, 1}, {D, 1, 2, 1, 1}}},
      {{"огонь", "вода"}, {"вода", "волна"}, {{D, 0, 1, 0, 0}, {E, 1, 2, 0, 1}, {I, 2, 2, 1, 2}}},
      {{"огонь", "вода"}, {"огонь", "волна"}, {{E, 0, 1, 0, 1}, {R, 1, 2, 1, 2}}},
      {{"огонь", "вода"},
       {"огонь", "волна", "вода", "ураган"},
       {{E, 0, 1, 0, 1}, {I, 1, 1, 1, 2}, {E, 1, 2, 2, 3}, {I, 2, 2, 3, 4}}},
      {{"вода"}, {"огонь", "волна"}, {{R, 0, 1, 0, 2}}},
      {{"огонь", "фаербол", "огонь", "огонь"},
       {"огонь", "огонь", "огонь"},
       {{D, 0, 2, 0, 0}, {E, 2, 4, 0, 2}, {I, 4, 4, 2, 3}}},
      // Ties: earliest in a wins over earliest in b.
      {{"k", "m"}, {"m", "k"}, {{I, 0, 0, 0, 1}, {E, 0, 1, 1, 2}, {D, 1, 2, 2, 2}}},
      {{"k", "k"}, {"k"}, {{E, 0, 1, 0, 1}, {D, 1, 2, 1, 1}}},
      {{"k"}, {"k", "k"}, {{E, 0, 1, 0, 1}, {I, 1, 1, 1, 2}}},
      // The longest run first, then both sides; touching runs join.
      {{"a", "b", "a", "b"}, {"b", "a", "b", "a"}, {{I, 0, 0, 0, 1}, {E, 0, 3, 1, 4}, {D, 3, 4, 4, 4}}},
      {{"x", "a", "y", "a"}, {"a", "z", "a"}, {{D, 0, 1, 0, 0}, {E, 1, 2, 0, 1}, {R, 2, 3, 1, 2}, {E, 3, 4, 2, 3}}},
      {{"a", "b"}, {"c", "d"}, {{R, 0, 2, 0, 2}}},
      {{}, {}, {}},
  };
  for (const auto& c : cases) {
    const auto blocks = edit_script(c.a, c.b);
    EXPECT_EQ(blocks, c.blocks) << "got " << show(blocks) << " want " << show(c.blocks);
  }
}

TEST(SequenceMatcher, FrequentWordsAreNotSetAside) {
  // difflib's autojunk would drop a word that fills more than 1% of a list of
  // 200 or more; here every word takes part in matching.
  Words a(300, "огонь"), b(250, "огонь");
  b.push_back("вода");
  const auto blocks = edit_script(a, b);
  const std::vector<EditBlock> want = {{E, 0, 250, 0, 250}, {R, 250, 300, 250, 251}};
  EXPECT_EQ(blocks, want) << show(blocks);
}

}  // namespace
}  // namespace voice
