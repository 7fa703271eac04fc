#include "recognition/forced_end.h"

#include "recognition/sequence_matcher.h"
#include "recognition/vocabulary.h"

namespace voice {

std::size_t words_heard_in_full(const std::vector<std::string>& partial_words,
                                const std::vector<std::string>& final_words, bool finish_last,
                                const CutTiming& timing) {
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
  if (!finish_last || !last_settled_kept || heard >= final_words.size() ||
      canonical_word(final_words[heard]) != canonical_word(partial_words.back())) {
    return heard;
  }
  if (final_words.size() == heard + 1) return heard + 1;
  // Not a word split in two copies of itself.
  const std::size_t next = heard + 1;
  const bool followed = canonical_word(final_words[next]) != canonical_word(final_words[heard]) ||
                        (next < timing.after_a_gap.size() && timing.after_a_gap[next]);
  // A lagging partial was still showing it: it and the words the decoder heard
  // after it, up to the last that ended well before the cut, were heard in full.
  return followed && heard < timing.ended_before_cut ? timing.ended_before_cut : heard;
}

}  // namespace voice
