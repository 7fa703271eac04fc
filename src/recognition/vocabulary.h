// The eight spell words, the spellings under which the decoder may hear each,
// and the normalization that rewrites every hypothesis into canonical words
// before anything else looks at it. Matching is by whole words only.
#pragma once

#include <map>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json_writer.h"

namespace voice {

// The canonical spell words.
extern const std::set<std::string> WORDS;
// For each canonical word its spellings, the word itself first (80 in all).
extern const std::vector<std::pair<std::string, std::vector<std::string>>> SPELL_ALIASES;
// Every spelling to its canonical word; each canonical word maps to itself.
extern const std::map<std::string, std::string, std::less<>> ALIASES;
// The canonical fireball, the one spell word the decoder may hear as two halves.
inline constexpr const char* FIREBALL = "фаербол";
// The halves of a fireball heard as two words.
extern const std::set<std::string, std::less<>> FIREBALL_PREFIXES;
extern const std::set<std::string, std::less<>> FIREBALL_SUFFIXES;

bool is_spell_word(std::string_view word);

// The words of `text`, split at any run of ASCII white space.
std::vector<std::string> split_words(std::string_view text);

// Unicode lower case with every "ё" replaced by "е".
std::string fold_word(std::string_view word);

// fold_word, then the canonical spell word when the result is a spelling of one.
std::string canonical_word(std::string_view word);

// A copy of a decoder hypothesis with canonical words. `final` picks the keys:
// "result"/"text" for a final hypothesis, "partial_result"/"partial" for a partial
// one. Timed hypotheses gain "recognized_variant" per token, untimed ones a
// "recognized_variants" list. Normalizing twice gives the same words.
Json normalize_hypothesis(const Json& data, bool final = false);

}  // namespace voice
