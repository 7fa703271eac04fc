// Both paths together on the real libvosk with the synthetic model: over a file
// of 48 spell words among ordinary words every spoken spell word is accepted
// exactly once, by whichever path gets there first.
#include <iostream>
#include <map>

#include <gtest/gtest.h>

#include "recognition/synthetic_decode.h"

namespace voice {
namespace {

using testing::Decoded;

// Twelve spell words a round: canonical, alias and fireball forms, each segment
// ending after a pause.
const char* SCRIPT =
    "(огонь дом вода кот воздух | электро мама фаербол окно волна | ураган стол молния книга огня | "
    "вада привет воды игра фаер+бол дом |)*4";

void check_every_word_once(const Decoded& decoded, bool follow_partials) {
  std::vector<std::string> want, got;
  for (const auto& w : testing::spoken_spell_words(decoded.truth)) want.push_back(w.word);
  ASSERT_EQ(want.size(), 48u);
  std::map<std::string, std::vector<double>> latencies;  // by path
  for (const SpellResult& r : decoded.results) {
    EXPECT_TRUE(r.accepted) << "every segment holds a spell word";
    if (!r.accepted) continue;
    got.push_back(r.word);
    latencies[r.kind == ResultKind::raw ? "raw" : "timed " + r.source].push_back(r.latency_ms);
  }
  EXPECT_EQ(got, want) << "one accepted result per spoken spell word, in order";
  std::cout << (follow_partials ? "partial times following the audio:" : "partial times lagging:");
  for (const auto& [path, values] : latencies) {
    std::cout << " " << path << " " << values.size() << " (median " << testing::median(values) << " ms)";
  }
  std::cout << "\n";
}

TEST(RawEndToEnd, EverySpokenSpellWordOnceWithLaggingPartialTimes) {
  testing::SyntheticSpeech speech;
  check_every_word_once(speech.decode(SCRIPT, /*follow_partials=*/false), false);
}

TEST(RawEndToEnd, EverySpokenSpellWordOnceWithPartialTimesFollowingTheAudio) {
  testing::SyntheticSpeech speech;
  check_every_word_once(speech.decode(SCRIPT, /*follow_partials=*/true), true);
}

}  // namespace
}  // namespace voice
