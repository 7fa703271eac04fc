#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "recognition/forced_end.h"

namespace voice {
namespace {

struct Case {
  const char* name;
  std::vector<std::string> partial, final;
  // Both count words of the final list, not the partial: with "огонь" dropped from four partial
  // words, the three-word final gives 2 and 3.
  std::size_t heard, heard_with_last;
};

TEST(ForcedEnd, WordsHeardInFullAreThoseThePartialHadSettled) {
  // The two counts differ only where the final list ends in the partial's last word, in whatever
  // spelling. That alone is not enough: "огонь" re-heard as "огни" before a matching "вода" keeps
  // both at 1.
  const Case cases[] = {
      {"nothing shown", {}, {"огонь"}, 0, 0},
      {"one word, finished as itself", {"огонь"}, {"огонь"}, 0, 1},
      {"one word, finished in another spelling", {"огня"}, {"огонь"}, 0, 1},
      {"a settled word and the one being heard", {"дом", "вода"}, {"дом", "вода"}, 1, 2},
      {"the word being heard finished as another", {"мост", "эхо", "водопад"}, {"мост", "эхо", "файербол"}, 2, 2},
      {"the word being heard split in two", {"мост", "эхо", "водопад"}, {"мост", "эхо", "огонь", "файербол"}, 2, 2},
      {"the word being heard dropped", {"мост", "эхо", "водопад"}, {"мост", "эхо"}, 2, 2},
      {"an early word re-decided", {"дом", "огонь", "кот", "вода"}, {"том", "огонь", "кот", "вода"}, 3, 4},
      {"a settled word dropped", {"дом", "огонь", "кот", "вода"}, {"дом", "кот", "вода"}, 2, 3},
      {"the last settled word re-heard", {"дом", "огонь", "вода"}, {"дом", "огни", "вода"}, 1, 1},
      {"a word repeated", {"огонь"}, {"огонь", "огонь"}, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(words_heard_in_full(c.partial, c.final, false), c.heard);
    EXPECT_EQ(words_heard_in_full(c.partial, c.final, true), c.heard_with_last);
  }
}

// A partial that lags behind the audio still shows as its last word one the
// decoder heard to its end: another word after it, long enough before the
// cut, tells so, and every word that ended as early was heard in full. A copy
// of it right after it may be the word split in two; one after a pause is not.
TEST(ForcedEnd, TheWordStillShownCountsWhenAnotherWordFollowedItBeforeTheCut) {
  struct TimedCase {
    const char* name;
    std::vector<std::string> partial, final;
    CutTiming timing;
    std::size_t heard_with_last;
  };
  const TimedCase cases[] = {
      {"followed", {"книга", "ураган"}, {"книга", "ураган", "кот"}, {2, {}}, 2},
      {"followed by words that ended before the cut too",
       {"книга", "ураган"},
       {"книга", "ураган", "кот", "вода", "мама"},
       {4, {}},
       4},
      {"followed, but it ended at the cut", {"книга", "ураган"}, {"книга", "ураган", "кот"}, {1, {}}, 1},
      {"split in two copies of itself", {"книга", "огонь"}, {"книга", "огонь", "огонь"}, {2, {}}, 1},
      {"followed by a copy of itself after a pause",
       {"лес", "вода"},
       {"лес", "вода", "воды"},
       {2, {false, false, true}},
       2},
      {"finished as another word", {"мост", "водопад"}, {"мост", "файербол", "кот"}, {2, {}}, 1},
  };
  for (const TimedCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(words_heard_in_full(c.partial, c.final, true, c.timing), c.heard_with_last);
    EXPECT_EQ(words_heard_in_full(c.partial, c.final, false, c.timing), c.partial.size() - 1);
  }
}

}  // namespace
}  // namespace voice
