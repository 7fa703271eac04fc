/*
 * Compares the project's recognizer with three simpler ways of using the same speech model,
 * offline and on the calling thread. For each seed the script is rendered once, the true spell
 * words are taken from it, and the listeners run over the same samples one after another. Each
 * listener has a Tally that gathers scores and CPU time across the seeds, while two FlickerTally
 * objects collect wrong spell words seen in partial hypotheses. Nothing about the results is
 * printed until the last seed is done, because the percentiles and the CPU cost per second of
 * audio are taken over the whole run.
 */
#include "harness/baselines.h"

#include <time.h>

#include <cstdio>
#include <filesystem>
#include <functional>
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

// The clock counts only the calling thread, so time spent waiting or in other processes is left
// out. A single reading means little; callers subtract two taken on the same thread.
double thread_cpu_seconds() {
  timespec now{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + 1e-9 * static_cast<double>(now.tv_nsec);
}

// One listener's score over every rendering, and the CPU time it took: the
// decoder's work and the listener's own, on this thread.
struct Tally {
  Score score;
  double cpu_seconds = 0.0;
  // The second clock reading comes before score(), so matching reports against the truth is not
  // charged to the listener. Calls add up, one per seed.
  void run(const std::function<std::vector<Report>()>& listen, const std::vector<testing::Heard>& spoken) {
    const double before = thread_cpu_seconds();
    const std::vector<Report> reports = listen();
    cpu_seconds += thread_cpu_seconds() - before;
    add(testing::score(reports, spoken));
  }
  // Latencies are pooled raw, not as percentiles per seed, since the percentiles of a whole run
  // cannot be worked out from those of its parts.
  void add(const Score& s) {
    score.right += s.right;
    score.missed += s.missed;
    score.wrong += s.wrong;
    score.extra += s.extra;
    score.twice += s.twice;
    score.latencies_ms.insert(score.latencies_ms.end(), s.latencies_ms.begin(), s.latencies_ms.end());
  }
};

struct FlickerTally {
  int words = 0, flickering = 0;
  std::vector<double> frames;  // of the words that flickered
  // Every word counts towards the total, but one with zero frames adds nothing to the list, so the
  // printed percentiles describe flickering words only.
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

// The last column is CPU milliseconds per second of audio: 3 s of CPU over 60 s of speech prints
// 50.0. The percentile helper used here takes fractions from 0 to 1, unlike the 0 to 100 of the
// one in perf_harness.cpp.
void print_row(const char* listener, const Tally& t, double audio_seconds) {
  const Score& s = t.score;
  std::printf("  %-34s %5d %6d %5d %5d %5d %9.0f %9.0f %11.1f\n", listener, s.right, s.missed, s.wrong, s.extra,
              s.twice, testing::percentile(s.latencies_ms, 0.5), testing::percentile(s.latencies_ms, 0.9),
              1000.0 * t.cpu_seconds / audio_seconds);
}

// What libvosk makes of a phrase list on this model: it builds a restricted
// graph only from a look-ahead graph (HCLr.fst and Gr.fst), and prefers a
// static HCLG.fst when both are there, as its loader does.
void print_grammar_note(const std::filesystem::path& model_dir, VoskModel& model) {
  const bool static_graph =
      std::filesystem::exists(model_dir / "graph" / "HCLG.fst") || std::filesystem::exists(model_dir / "HCLG.fst");
  const Json phrases = Json::parse(testing::spell_grammar());
  int known = 0;
  for (const auto& phrase : phrases) {
    const std::string text = phrase.get<std::string>();
    bool all = true;
    // Splits the phrase at single spaces. For "ab cd" the first pass takes 0 to 2 and moves to 3;
    // the next finds no space, so min() turns npos into the length 5, and the step to 6 ends the
    // loop.
    for (std::size_t at = 0; at <= text.size();) {
      const std::size_t space = std::min(text.find(' ', at), text.size());
      all = all && model.knows_word(text.substr(at, space - at));
      at = space + 1;
    }
    known += all ? 1 : 0;
  }
  std::printf("Grammar: %zu phrases (spellings, fireball halves, \"[unk]\"), %d of them in the model's words; %s\n",
              phrases.size(), known,
              static_graph ? "the model has a static HCLG graph, so libvosk ignores the grammar and decodes its "
                             "whole vocabulary"
                           : "look-ahead graph: libvosk decodes with a bigram model of the phrases");
}

}  // namespace

const char* const CONFUSABLE_SCRIPT =
    "(вода вол | воздух водопад волна | ураган ура огонь | электро эхо | окно огня мост молния | "
    "фаер+бол фото вада | сон волна лес вода | чай ураган час электро | воды волны урагана електро |)*4";

int run_baselines(const BaselineRun& run) {
  // One lexicon choice serves both the written model and the rendering below; if they differed,
  // the model would be decoding words it was not built for.
  const auto lexicon = run.confusable ? synthetic::Lexicon::confusable : synthetic::Lexicon::plain;
  testing::TempDir dir("baselines-model");
  std::filesystem::path model_dir = run.model;
  if (model_dir.empty()) {
    model_dir = dir.path();
    synthetic::write_model(model_dir, {.lexicon = lexicon, .follow_partials = run.follow_partials});
  }
  silence_decoder_log();
  const auto model = VoskModel::load(model_dir.string());

  Tally ours, first_partial, final_result, grammar;
  FlickerTally spell_flicker, other_flicker;
  int spoken_count = 0;
  double seconds = 0.0;
  for (int seed = 1; seed <= run.seeds; ++seed) {
    const auto speech = synthetic::render(run.script, {.lexicon = lexicon, .seed = static_cast<std::uint64_t>(seed)});
    const auto heard = testing::heard_words(speech.words);
    const auto spoken = testing::spoken_spells(heard);
    spoken_count += static_cast<int>(spoken.size());
    seconds += static_cast<double>(speech.samples.size()) / synthetic::SAMPLE_RATE;
    ours.run([&] { return testing::recognizer_reports(*model, speech.samples); }, spoken);
    first_partial.run([&] { return testing::first_partial_reports(*model, speech.samples); }, spoken);
    final_result.run([&] { return testing::final_result_reports(*model, speech.samples); }, spoken);
    grammar.run([&] { return testing::grammar_reports(*model, speech.samples); }, spoken);
    // A separate decoding pass outside any Tally, so it adds no CPU time to the table. It takes
    // all heard words, not just the spell words, because an ordinary word can also flicker as a
    // spell.
    for (const auto& f : testing::partial_flicker(*model, speech.samples, heard)) {
      (f.spell ? spell_flicker : other_flicker).add(f);
    }
  }

  const std::string model_name = run.model.empty()
                                     ? std::string("synthetic model, partial word times ") +
                                           (run.follow_partials ? "following the audio" : "lagging")
                                     : "model " + run.model;
  std::printf("%s lexicon, %s, %d spell words in %.0f s of speech (%d seed%s)\n",
              run.confusable ? "confusable" : "plain", model_name.c_str(), spoken_count, seconds, run.seeds,
              run.seeds == 1 ? "" : "s");
  print_grammar_note(model_dir, *model);
  std::printf("  %-34s %5s %6s %5s %5s %5s %9s %9s %11s\n", "listener", "right", "missed", "wrong", "extra", "twice",
              "p50 ms", "p90 ms", "CPU ms/s");
  print_row("SpellRecognizer", ours, seconds);
  print_row("first partial (naive)", first_partial, seconds);
  print_row("final results (naive)", final_result, seconds);
  print_row("spell-word grammar, final results", grammar, seconds);
  std::printf("Latency: from the spoken word's true end to the end of the frame that reported it. \"twice\": of\n"
              "the extra reports, those repeating a neighbouring spoken word that was reported. CPU: this thread's\n"
              "time per second of audio, libvosk's decoding included.\n");
  std::printf("Partial hypotheses showing a wrong spell word in a word's place:\n");
  spell_flicker.print("spell words shown as another first:");
  other_flicker.print("other words shown as a spell word:");
  // Poor scores do not change the exit status; an exception is what makes main() return 1.
  return 0;
}

}  // namespace voice::harness
