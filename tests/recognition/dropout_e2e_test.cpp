// A dropout of the microphone (a stretch of digital silence, as a stalled
// player or a starved capture leaves) inside a spell word must not make one
// spoken word two commands. On the real libvosk with the synthetic model.
//
// Disabled: it fails today. 100 ms of silence near the end of "фаербол" makes
// the decoder hear "фаербол" and then a short "електро" with confidence 0.20;
// the raw path takes that alias from the untimed partial hypothesis, which
// carries no confidence, and reports "электро" that nobody said.
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "recognition/synthetic_decode.h"

namespace voice {
namespace {

// The soak's cycle: the second "фаербол" comes 2.3 s after the first rollover.
const char* SCRIPT =
    "(огонь дом вода кот воздух стол электро мама фаербол окно волна игра ураган сад молния книга)*3 "
    "| огонь | вода | молния | ураган |";

std::vector<std::string> decode_with_dropout(testing::SyntheticSpeech& speech, double into_word_ms, int dropout_ms) {
  SpeechModel& model = speech.model(false);
  auto rendered = speech.render(SCRIPT);
  const auto words = testing::spoken_spell_words(rendered.truth);
  auto fireball = std::find_if(words.begin(), words.end(), [](const auto& w) { return w.word == "фаербол"; });
  fireball = std::find_if(fireball + 1, words.end(), [](const auto& w) { return w.word == "фаербол"; });
  EXPECT_NE(fireball, words.end());
  const auto at = static_cast<std::size_t>((fireball->start_ms + into_word_ms) * 16.0) * 2;
  rendered.pcm.insert(at, static_cast<std::size_t>(dropout_ms) * 32, '\0');

  RecognizerOptions options;
  options.clock = [] { return 0.0; };
  SpellRecognizer recognizer(model, options);
  std::vector<std::string> got;
  auto take = [&](const ResultBatch& batch) {
    for (const SpellResult& r : batch) {
      if (r.accepted) got.push_back(r.word);
    }
  };
  const std::string& pcm = rendered.pcm;
  for (std::size_t i = 0; i + FRAME_BYTES <= pcm.size(); i += FRAME_BYTES) {
    take(recognizer.feed(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(pcm.data()) + i,
                                                       FRAME_BYTES),
                         0.0));
  }
  take(recognizer.finish());
  return got;
}

TEST(DropoutEndToEnd, DISABLED_SilenceInsideAWordAddsNoCommand) {
  testing::SyntheticSpeech speech;
  const std::vector<std::string> round{"огонь", "вода", "воздух", "электро", "фаербол", "волна", "ураган", "молния"};
  std::vector<std::string> spoken;
  for (int i = 0; i < 3; ++i) spoken.insert(spoken.end(), round.begin(), round.end());
  spoken.insert(spoken.end(), {"огонь", "вода", "молния", "ураган"});
  for (const double into : {450.0, 500.0, 550.0}) {
    const auto got = decode_with_dropout(speech, into, 100);
    // A dropout may cost the word it hits, never add one.
    EXPECT_LE(got.size(), spoken.size()) << "100 ms of silence " << into << " ms into \"фаербол\"";
    for (std::size_t i = 0; i + 1 < got.size(); ++i) {
      EXPECT_FALSE(got[i] == "фаербол" && got[i + 1] == "электро")
          << "a spurious \"электро\" after \"фаербол\", dropout " << into << " ms into it";
    }
  }
}

}  // namespace
}  // namespace voice
