// A dropout of the microphone (a stretch of digital silence, as a stalled
// player or a starved capture leaves) inside a word may cost that word, but
// must never add a command. On the real libvosk with the synthetic model.
//
// The silence leaves libvosk a fragment that it hears as a spell word with low
// confidence: 160 ms inside "мама" become "бол" (0.50) and "фаербол" (0.47)
// before the real "фаербол"; 100 ms near the end of "фаербол" leave "електро"
// (0.20) after it. The untimed partial hypothesis carries no confidence, so
// the raw path must leave what it first sees after a dropout to the timed path.
#include <algorithm>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "recognition/spell_tally.h"
#include "recognition/synthetic_decode.h"

namespace voice {
namespace {

// The soak's cycle: the second "фаербол" comes 2.3 s after the first rollover.
const char* SCRIPT =
    "(огонь дом вода кот воздух стол электро мама фаербол окно волна игра ураган сад молния книга)*3 "
    "| огонь | вода | молния | ураган |";

// Decodes SCRIPT with `dropout_ms` of silence `into_word_ms` after the start
// of the `nth` (from 0) spoken `word`.
std::vector<std::string> decode_with_dropout(testing::SyntheticSpeech& speech, const std::string& word, int nth,
                                             double into_word_ms, int dropout_ms) {
  SpeechModel& model = speech.model(false);
  auto rendered = speech.render(SCRIPT);
  std::vector<testing::SpokenWord> hits;
  std::copy_if(rendered.truth.begin(), rendered.truth.end(), std::back_inserter(hits),
               [&](const auto& w) { return w.word == word; });
  EXPECT_GT(hits.size(), static_cast<std::size_t>(nth));
  const auto at = static_cast<std::size_t>((hits.at(nth).start_ms + into_word_ms) * 16.0) * 2;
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

TEST(DropoutEndToEnd, SilenceInsideAWordAddsNoCommand) {
  testing::SyntheticSpeech speech;
  std::vector<std::string> spoken;
  for (const auto& w : testing::spoken_spell_words(speech.render(SCRIPT).truth)) spoken.push_back(w.word);
  struct Case {
    const char* word;
    int nth;
    double into_ms;
    int dropout_ms;
  };
  // The first two in the second round, 1.7 to 3 s after the first rollover's replay was heard.
  for (const Case& c : {Case{"мама", 1, 160.0, 160}, Case{"фаербол", 1, 500.0, 100}, Case{"огонь", 0, 100.0, 60},
                        Case{"вода", 1, 150.0, 200}, Case{"молния", 2, 50.0, 300}, Case{"стол", 2, 100.0, 120},
                        Case{"волна", 0, 200.0, 40}, Case{"ураган", 1, 250.0, 240}}) {
    const auto got = decode_with_dropout(speech, c.word, c.nth, c.into_ms, c.dropout_ms);
    const testing::SpellTally tally = testing::tally_spell_words(spoken, got);
    std::string differences;
    for (const auto& d : tally.differences) differences += "\n  " + d;
    SCOPED_TRACE(std::to_string(c.dropout_ms) + " ms of silence " + std::to_string(static_cast<int>(c.into_ms)) + " ms into \"" +
                 c.word + "\" #" + std::to_string(c.nth) + ": " + tally.summary() + differences);
    EXPECT_EQ(tally.doubled + tally.changed + tally.other, 0U) << "a command nobody said";
    EXPECT_LE(tally.lost, 1U) << "more than the word with the silence was lost";
  }
}

}  // namespace
}  // namespace voice
