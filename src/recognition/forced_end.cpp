#include "recognition/forced_end.h"

#include <algorithm>

#include "recognition/sequence_matcher.h"
#include "recognition/vocabulary.h"

namespace voice {
namespace {

// How many leading words of `final_words` the partial hypothesis tells were
// heard in full.
std::size_t settled_by_partial(const std::vector<std::string>& partial_words,
                               const std::vector<std::string>& final_words, bool finish_last) {
  if (partial_words.empty()) return 0;
  const std::vector<std::string> settled(partial_words.begin(), partial_words.end() - 1);
  // The final result may re-decide earlier words, as a final result does; what
  // counts is how far it keeps the settled words, up to the last it keeps.
  std::size_t heard = 0;
  bool last_settled_kept = settled.empty();
  for (const EditBlock& block : edit_script(settled, final_words)) {
    if (block.tag != EditTag::equal) continue;
    heard = block.b_end;
    last_settled_kept = block.a_end == settled.size();
  }
  // The word the decoder was still hearing, finished as the word it showed and nothing after it.
  const bool finished_as_shown = finish_last && last_settled_kept && heard + 1 == final_words.size() &&
                                 canonical_word(final_words[heard]) == canonical_word(partial_words.back());
  return finished_as_shown ? heard + 1 : heard;
}

}  // namespace

std::size_t words_heard_in_full(const std::vector<std::string>& partial_words,
                                const std::vector<std::string>& final_words, bool finish_last,
                                std::size_t ended_before_cut) {
  return std::max(settled_by_partial(partial_words, final_words, finish_last),
                  std::min(ended_before_cut, final_words.size()));
}

}  // namespace voice
