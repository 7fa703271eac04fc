// The timed path on the real libvosk with the synthetic model: spell words in
// canonical and alias forms among ordinary words, one rendered ambiguous (low
// confidence), a segment of ordinary words only, and a last word cut short by
// the end of the file so that only the final result can report it.
#include <cmath>
#include <iostream>

#include <gtest/gtest.h>

#include "recognition/synthetic_decode.h"

namespace voice {
namespace {

using testing::Decoded;
using testing::SpokenWord;

const char* SCRIPT =
    "дом огонь кот огня | вода мама вада фаер+бол окно | воздух стол электро книга ~вода привет | "
    "волна игра ураган | дом кот | молния дом воды ураган |60";

// Checks what both model variants must give and returns the latencies of the
// partial-source timed results in `partial_latencies`. The ambiguous word may be missed altogether, or
// reported by the raw path, which does not look at confidences; never by the
// timed path.
void check_decoded(const Decoded& decoded, std::vector<double>& partial_latencies) {
  const std::vector<SpokenWord> spoken = testing::spoken_spell_words(decoded.truth);
  EXPECT_EQ(spoken.size(), 13u);
  std::vector<std::string> rejected;
  std::size_t k = 0;
  for (std::size_t i = 0; i < decoded.results.size(); ++i) {
    const SpellResult& r = decoded.results[i];
    if (!r.accepted) {
      rejected.push_back(r.text);
      continue;
    }
    while (k < spoken.size() && spoken[k].ambiguous && spoken[k].word != r.word) ++k;
    ASSERT_LT(k, spoken.size()) << "an accepted result beyond the spoken spell words: " << r.word;
    const SpokenWord& truth = spoken[k++];
    SCOPED_TRACE(truth.word + " spoken at " + std::to_string(truth.start_ms) + ", " + r.source);
    ASSERT_EQ(r.word, truth.word) << "one accepted result per spoken spell word, in order";
    if (r.kind != ResultKind::timed) continue;
    EXPECT_FALSE(truth.ambiguous) << "a low-confidence word passed the timed path";
    EXPECT_GE(r.confidence, 0.65);
    // Audio times restart with every segment; the frame that brought the result maps them onto the file.
    const double offset = static_cast<double>(decoded.file_ms[i] - r.emitted_audio_ms);
    EXPECT_NEAR(*r.word_start_ms + offset, truth.start_ms, 60.0);
    if (r.source == "final") {
      EXPECT_NEAR(*r.word_end_ms + offset, truth.end_ms, 60.0);
    } else {
      // A partial token may be reported before the decoder has heard the word's end.
      EXPECT_GT(*r.word_end_ms, *r.word_start_ms);
      EXPECT_LE(*r.word_end_ms + offset, truth.end_ms + 60.0);
      partial_latencies.push_back(r.latency_ms);
    }
    EXPECT_EQ(r.audio_latency_ms, r.latency_ms) << "the test clock stands still";
  }
  while (k < spoken.size() && spoken[k].ambiguous) ++k;
  EXPECT_EQ(k, spoken.size()) << "spoken spell words without a result from " << (k < spoken.size() ? spoken[k].word : "");
  EXPECT_EQ(rejected, std::vector<std::string>{"дом кот"});
}

TEST(TimedEndToEnd, PartialWordTimesFollowingTheAudio) {
  testing::SyntheticSpeech speech;
  const Decoded decoded = speech.decode(SCRIPT, /*follow_partials=*/true);
  std::vector<double> latencies;
  check_decoded(decoded, latencies);
  ASSERT_FALSE(latencies.empty());
  std::cout << "partial-source timed results: " << latencies.size()
            << ", median latency_ms: " << testing::median(latencies) << "\n";
  ::testing::Test::RecordProperty("median_partial_latency_ms", std::to_string(testing::median(latencies)));
}

TEST(TimedEndToEnd, PartialWordTimesLagging) {
  // As with real models, partial word times trail the audio by seconds: the
  // raw path reports most words and the final result the one cut short.
  testing::SyntheticSpeech speech;
  const Decoded decoded = speech.decode(SCRIPT, /*follow_partials=*/false);
  std::vector<double> latencies;
  check_decoded(decoded, latencies);
  const std::vector<SpellResult> accepted = testing::accepted(decoded.results);
  ASSERT_FALSE(accepted.empty());
  const SpellResult& last = accepted.back();
  EXPECT_EQ(last.word, "ураган");
  EXPECT_EQ(last.source, "final");
}

}  // namespace
}  // namespace voice
