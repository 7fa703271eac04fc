#include "recognition/forced_end.h"

#include "recognition/sequence_matcher.h"
#include "recognition/vocabulary.h"

namespace voice {

std::size_t words_heard_in_full(const std::vector<std::string>& partial_words,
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
  // The word the decoder was still hearing, finished as the word it showed.
  if (finish_last && last_settled_kept && final_words.size() == heard + 1 &&
      canonical_word(final_words.back()) == canonical_word(partial_words.back())) {
    return heard + 1;
  }
  return heard;
}

}  // namespace voice
