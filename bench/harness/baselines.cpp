#include "harness/baselines.h"

#include <cstdio>
#include <memory>
#include <vector>

#include "recognition/vosk_decoder.h"
#include "support/spell_listeners.h"
#include "support/temp_dir.h"
#include "tools/synthetic_speech/synthetic_speech.h"

namespace voice::harness {
namespace {

using testing::Report;
using testing::Score;

struct Tally {
  Score score;
  void add(const Score& s) {
    score.right += s.right;
    score.missed += s.missed;
    score.wrong += s.wrong;
    score.extra += s.extra;
    score.latencies_ms.insert(score.latencies_ms.end(), s.latencies_ms.begin(), s.latencies_ms.end());
  }
};

struct FlickerTally {
  int words = 0, flickering = 0;
  std::vector<double> frames;  // of the words that flickered
  void add(const testing::Flicker& f) {
    ++words;
    if (f.frames == 0) return;
    ++flickering;
    frames.push_back(f.frames);
  }
  void print(const char* what) const {
    std::printf("  %-38s %3d of %3d; frames p50 %.0f, p90 %.0f, max %.0f\n", what, flickering, words,
                testing::percentile(frames, 0.5), testing::percentile(frames, 0.9), testing::percentile(frames, 1.0));
  }
};

void print_row(const char* listener, const Score& s) {
  std::printf("  %-34s %5d %6d %5d %5d %9.0f %9.0f\n", listener, s.right, s.missed, s.wrong, s.extra,
              testing::percentile(s.latencies_ms, 0.5), testing::percentile(s.latencies_ms, 0.9));
}

}  // namespace

const char* const CONFUSABLE_SCRIPT =
    "(вода вол | воздух водопад волна | ураган ура огонь | электро эхо | окно огня мост молния | "
    "фаер+бол фото вада | сон волна лес вода | чай ураган час электро | воды волны урагана електро |)*4";

int run_baselines(const BaselineRun& run) {
  const auto lexicon = run.confusable ? synthetic::Lexicon::confusable : synthetic::Lexicon::plain;
  testing::TempDir dir("baselines-model");
  synthetic::write_model(dir.path(), {.lexicon = lexicon, .follow_partials = run.follow_partials});
  silence_decoder_log();
  const auto model = VoskModel::load(dir.path().string());

  Tally ours, first_partial, final_result;
  FlickerTally spell_flicker, other_flicker;
  int spoken_count = 0;
  double seconds = 0.0;
  for (int seed = 1; seed <= run.seeds; ++seed) {
    const auto speech = synthetic::render(run.script, {.lexicon = lexicon, .seed = static_cast<std::uint64_t>(seed)});
    const auto heard = testing::heard_words(speech.words);
    const auto spoken = testing::spoken_spells(heard);
    spoken_count += static_cast<int>(spoken.size());
    seconds += static_cast<double>(speech.samples.size()) / synthetic::SAMPLE_RATE;
    ours.add(testing::score(testing::recognizer_reports(*model, speech.samples), spoken));
    first_partial.add(testing::score(testing::first_partial_reports(*model, speech.samples), spoken));
    final_result.add(testing::score(testing::final_result_reports(*model, speech.samples), spoken));
    for (const auto& f : testing::partial_flicker(*model, speech.samples, heard)) {
      (f.spell ? spell_flicker : other_flicker).add(f);
    }
  }

  std::printf("%s lexicon, partial word times %s, %d spell words in %.0f s of speech (%d seed%s)\n",
              run.confusable ? "confusable" : "plain", run.follow_partials ? "following the audio" : "lagging",
              spoken_count, seconds, run.seeds, run.seeds == 1 ? "" : "s");
  std::printf("  %-34s %5s %6s %5s %5s %9s %9s\n", "listener", "right", "missed", "wrong", "extra", "p50 ms", "p90 ms");
  print_row("SpellRecognizer", ours.score);
  print_row("first partial (naive)", first_partial.score);
  print_row("final results (naive)", final_result.score);
  std::printf("Latency: from the spoken word's true end to the end of the frame that reported it.\n");
  std::printf("Partial hypotheses showing a wrong spell word in a word's place:\n");
  spell_flicker.print("spell words shown as another first:");
  other_flicker.print("other words shown as a spell word:");
  return 0;
}

}  // namespace voice::harness
