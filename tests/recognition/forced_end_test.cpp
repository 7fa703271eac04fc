#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "recognition/forced_end.h"

namespace voice {
namespace {

struct Case {
  const char* name;
  std::vector<std::string> partial, final;
  std::size_t heard, heard_with_last;
};

TEST(ForcedEnd, WordsHeardInFullAreThoseThePartialHadSettled) {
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

// A partial that lags behind the audio still shows words whose end the
// decoder heard: every word that ended well before the cut was heard in
// full, whatever the partial still showed, and so is a copy of the word being
// heard or another word put in its place once it ended that early. Past
// those, the partial's settled words still count.
TEST(ForcedEnd, WordsThatEndedWellBeforeTheCutWereHeardInFull) {
  struct TimedCase {
    const char* name;
    std::vector<std::string> partial, final;
    std::size_t ended_before_cut;
    std::size_t heard, heard_with_last;
  };
  const TimedCase cases[] = {
      {"the word still shown, followed", {"книга", "ураган"}, {"книга", "ураган", "кот"}, 2, 2, 2},
      {"followed by words that ended before the cut too",
       {"книга", "ураган"},
       {"книга", "ураган", "кот", "вода", "мама"},
       4,
       4,
       4},
      {"followed, but it ended at the cut", {"книга", "ураган"}, {"книга", "ураган", "кот"}, 1, 1, 1},
      {"split in two copies, the first ended before the cut", {"книга", "огонь"}, {"книга", "огонь", "огонь"}, 2, 2, 2},
      {"finished as another word that ended before the cut", {"мост", "водопад"}, {"мост", "файербол", "кот"}, 2, 2, 2},
      {"finished as another word at the cut", {"мост", "водопад"}, {"мост", "файербол"}, 1, 1, 1},
      {"settled words re-decided, ended before the cut", {"дом", "огонь", "вода"}, {"дом", "огни", "вода", "кот"}, 3, 3, 3},
      {"the partial settled more than ended before the cut", {"дом", "огонь", "вода"}, {"дом", "огонь", "вода"}, 1, 2, 3},
      {"more ended before the cut than there are words", {"дом"}, {"дом"}, 4, 1, 1},
  };
  for (const TimedCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(words_heard_in_full(c.partial, c.final, false, c.ended_before_cut), c.heard);
    EXPECT_EQ(words_heard_in_full(c.partial, c.final, true, c.ended_before_cut), c.heard_with_last);
  }
}

}  // namespace
}  // namespace voice
