// Applies a case's audio edits to rendered speech and says what became of each
// spoken spell word: still clearly spoken, or excused from being heard because
// it was rendered ambiguous on purpose, torn by a dropout or cut by a release.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tools/speech_fuzzer/speech_case.h"
#include "tools/synthetic_speech/synthetic_speech.h"

namespace voice::fuzz {

// `unheard`: spoken clearly, but no decoder's final result held it at a
// confidence to report, so no path of the recognizer could be sure of it.
enum class WordState { clear, ambiguous, torn, cut, unheard };

std::string to_text(WordState state);

// A spell word as spoken: canonical, a fireball's halves joined with no gap
// as one word; times in milliseconds from the file's first sample.
struct SpokenSpell {
  std::string word;
  int start_ms = 0;
  int end_ms = 0;
  WordState state = WordState::clear;
};

struct EditedSpeech {
  std::vector<std::int16_t> samples;  // ends at the release, when there is one
  std::vector<SpokenSpell> spell_words;
  bool released = false;  // the recognizer is finished where the samples end
};

// The spell words of `words` in spoken order, every one clear or ambiguous.
std::vector<SpokenSpell> spoken_spell_words(const std::vector<synthetic::SpokenWord>& words);

// Zeroed ranges and gates keep the length; a release shortens the samples to
// whole 20 ms frames, as a push-to-talk key released mid-frame loses the part,
// and cuts every word that still sounds in the last 10 ms left.
// Throws std::invalid_argument for a range or release outside the audio.
EditedSpeech apply_edits(const synthetic::Speech& speech, const std::vector<AudioEdit>& edits);

}  // namespace voice::fuzz
