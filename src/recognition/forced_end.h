// A final result that the decoder gave because its audio stopped while a word
// was still sounding (a push-to-talk release, a rollover in unbroken speech),
// not because the utterance ended. The decoder must end its hypothesis on a
// word's end there: it may finish the word it was hearing, but it may also
// split that word in two or re-hear the words before it to reach an end, and
// such words are its guess. Heard in full are the final result's words that
// ended well before the audio stopped, whatever its lagging partial
// hypothesis still showed, and beyond them those up to the last one that the
// partial had already settled (all its words but the one it was still hearing).
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace voice {

// How many leading words of `final_words` were heard in full: the first
// `ended_before_cut`, which ended well before the audio stopped, or more when
// the words of the partial hypothesis read just before the final one had
// settled more. With `finish_last`, the word the decoder was still hearing
// counts too when the final result finishes it as the word the partial
// showed, and nothing more.
std::size_t words_heard_in_full(const std::vector<std::string>& partial_words,
                                const std::vector<std::string>& final_words, bool finish_last,
                                std::size_t ended_before_cut = 0);

}  // namespace voice
