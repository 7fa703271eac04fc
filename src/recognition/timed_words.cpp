/*
 * Puts normalized decoder tokens on the audio axis in one pass, each token either joining the word
 * before it or starting a new one.
 */
#include "recognition/timed_words.h"

#include <algorithm>

#include "recognition/hypothesis_fields.h"
#include "recognition/vocabulary.h"

namespace voice {

std::vector<TimedWord> timed_words(const Json& tokens, double origin_ms) {
  std::vector<TimedWord> words;
  if (!tokens.is_array()) return words;
  words.reserve(tokens.size());
  for (const Json& token : tokens) {
    TimedWord w;
    w.word = string_at(token, "word");
    const auto variant = token.is_object() ? token.find("recognized_variant") : token.end();
    w.variant = token.is_object() && variant != token.end() && variant->is_string() ? variant->get<std::string>()
                                                                                      : w.word;
    w.start_ms = origin_ms + 1000.0 * number_at(token, "start");
    w.end_ms = origin_ms + 1000.0 * number_at(token, "end");
    w.confidence = number_at(token, "conf");
    // A joined word is no longer a prefix, so a second suffix right after it stays a word of its
    // own. The join keeps the prefix's start and takes the weaker confidence: halves at 0.9 and
    // 0.6 give 0.6.
    if (!words.empty() && FIREBALL_PREFIXES.contains(words.back().word) && FIREBALL_SUFFIXES.contains(w.word)) {
      TimedWord& prefix = words.back();
      prefix.word = FIREBALL;
      prefix.end_ms = w.end_ms;
      prefix.confidence = std::min(prefix.confidence, w.confidence);
      prefix.spell = true;
      continue;
    }
    w.spell = is_spell_word(w.word);
    words.push_back(std::move(w));
  }
  return words;
}

}  // namespace voice
