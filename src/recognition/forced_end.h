// A final result that the decoder gave because its audio stopped while a word
// was still sounding (a push-to-talk release, a rollover in unbroken speech),
// not because the utterance ended. The decoder must end its hypothesis on a
// word's end there: it may finish the word it was hearing, but it may also
// split that word in two or re-hear the words before it to reach an end, and
// such words are its guess. Heard in full are the final result's words up to
// the last one that its last partial hypothesis had already settled (all its
// words but the one it was still hearing).
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace voice {

// What the final result's word times tell against the cut.
struct CutTiming {
  // How many leading words ended well before the audio stopped.
  std::size_t ended_before_cut = 0;
  // Per word: it began well after the word before it ended, so it is no piece
  // of a word split in two.
  std::vector<bool> after_a_gap;
};

// How many leading words of `final_words` were heard in full, given the words
// of the partial hypothesis read just before the final one. With
// `finish_last`, the word the decoder was still hearing counts too when the
// final result finishes it as the word the partial showed, and nothing more;
// or when another word follows it (not a copy of it right after it) and it is
// among the leading words that ended well before the audio stopped: a lagging
// partial still showed a word whose end the decoder had heard, and all of
// those leading words were heard in full.
std::size_t words_heard_in_full(const std::vector<std::string>& partial_words,
                                const std::vector<std::string>& final_words, bool finish_last,
                                const CutTiming& timing = {});

}  // namespace voice
