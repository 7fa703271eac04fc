/*
 * Turns rendered speech into what the recognizer will be given, and tracks the fate of each spoken
 * spell word alongside. apply_edits first lists the spell words through spoken_spell_words, then
 * runs dropouts and gates over a copy of the samples, and applies releases in a second pass.
 * Dropouts and releases change word states as they go; gates leave them alone.
 */
#include "tools/speech_fuzzer/audio_edits.h"

#include <algorithm>
#include <stdexcept>

#include "recognition/vocabulary.h"

namespace voice::fuzz {
namespace {

constexpr int SAMPLES_PER_MS = synthetic::SAMPLE_RATE / 1000;
constexpr int FRAME_MS = 20;
// A release is seen in whole frames, and only the last 10 ms of the audio tell
// a word that had ended from one the release cut: a word still sounding there
// counts as cut.
constexpr int CUT_TAIL_MS = 10;

// Both ranges are half open: a dropout of 100 to 200 ms does not touch a word that starts at 200.
bool overlaps(int from_ms, int to_ms, const SpokenSpell& word) { return from_ms < word.end_ms && to_ms > word.start_ms; }

// Clips the range to the samples and does nothing when it is empty or reversed, which gate relies
// on.
void zero(std::vector<std::int16_t>& samples, int from_ms, int to_ms) {
  const auto from = static_cast<std::size_t>(std::max(0, from_ms) * SAMPLES_PER_MS);
  const auto to = std::min(samples.size(), static_cast<std::size_t>(std::max(0, to_ms)) * SAMPLES_PER_MS);
  if (from < to) std::fill(samples.begin() + static_cast<std::ptrdiff_t>(from), samples.begin() + static_cast<std::ptrdiff_t>(to), 0);
}

// Silences what lies outside the words widened by the margin. Words at 100-300 and 320-500 with
// margin 20 zero 0-80, then 320-300, which is empty, then 520 to the end.
void gate(std::vector<std::int16_t>& samples, const std::vector<synthetic::SpokenWord>& words, int margin_ms) {
  int open_from = 0;
  for (const auto& w : words) {
    zero(samples, open_from, w.start_ms - margin_ms);
    open_from = std::max(open_from, w.end_ms + margin_ms);
  }
  // The extra millisecond covers a last part the division drops.
  zero(samples, open_from, static_cast<int>(samples.size()) / SAMPLES_PER_MS + 1);
}

}  // namespace

std::string to_text(WordState state) {
  switch (state) {
    case WordState::clear:
      return "clear";
    case WordState::ambiguous:
      return "ambiguous";
    case WordState::torn:
      return "torn by a dropout";
    case WordState::cut:
      return "cut by the release";
    case WordState::unheard:
      return "unheard by the decoder";
  }
  return {};
}

std::vector<SpokenSpell> spoken_spell_words(const std::vector<synthetic::SpokenWord>& words) {
  std::vector<SpokenSpell> out;
  auto state = [](bool ambiguous) { return ambiguous ? WordState::ambiguous : WordState::clear; };
  for (std::size_t i = 0; i < words.size(); ++i) {
    const auto& w = words[i];
    // Halves with any gap between them fail this test and are then looked at as separate words.
    if (i + 1 < words.size() && FIREBALL_PREFIXES.contains(w.word) && FIREBALL_SUFFIXES.contains(words[i + 1].word) &&
        w.end_ms == words[i + 1].start_ms) {
      out.push_back({"фаербол", w.start_ms, words[i + 1].end_ms, state(w.ambiguous || words[i + 1].ambiguous)});
      ++i;
    } else if (is_spell_word(canonical_word(w.word))) {
      out.push_back({canonical_word(w.word), w.start_ms, w.end_ms, state(w.ambiguous)});
    }
  }
  return out;
}

EditedSpeech apply_edits(const synthetic::Speech& speech, const std::vector<AudioEdit>& edits) {
  EditedSpeech edited{speech.samples, spoken_spell_words(speech.words), false};
  const int length_ms = static_cast<int>(speech.samples.size()) / SAMPLES_PER_MS;
  for (const AudioEdit& edit : edits) {
    switch (edit.kind) {
      case EditKind::zero:
        if (edit.to_ms > length_ms) throw std::invalid_argument("Dropout " + to_text(edit) + " runs past the audio's end");
        zero(edited.samples, edit.from_ms, edit.to_ms);
        for (SpokenSpell& w : edited.spell_words) {
          if (overlaps(edit.from_ms, edit.to_ms, w)) w.state = WordState::torn;
        }
        break;
      case EditKind::gate:
        gate(edited.samples, speech.words, edit.margin_ms);
        break;
      case EditKind::release:
        break;
    }
  }
  // The release last: it decides what the recognizer is given at all.
  for (const AudioEdit& edit : edits) {
    if (edit.kind != EditKind::release) continue;
    if (edit.from_ms > length_ms) throw std::invalid_argument("Release " + to_text(edit) + " lies after the audio's end");
    // Rounds down to whole frames: a release at 1234 ms leaves 1220.
    const int fed_ms = edit.from_ms / FRAME_MS * FRAME_MS;
    edited.samples.resize(static_cast<std::size_t>(fed_ms) * SAMPLES_PER_MS);
    edited.released = true;
    // A word that starts where the audio now ends was never given to the recognizer, so nothing is
    // expected of it.
    std::erase_if(edited.spell_words, [&](const SpokenSpell& w) { return w.start_ms >= fed_ms; });
    for (SpokenSpell& w : edited.spell_words) {
      // With 1220 ms left, a word ending at 1211 is cut and one ending at 1210 is not. Torn stays
      // torn, but ambiguous gives way to cut.
      if (w.end_ms > fed_ms - CUT_TAIL_MS && w.state != WordState::torn) w.state = WordState::cut;
    }
  }
  return edited;
}

}  // namespace voice::fuzz
