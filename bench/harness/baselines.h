// perf-harness baselines: our recognizer beside naive clients of libvosk on the
// same synthetic speech, decoded offline frame by frame: one that trusts the
// first partial, one that takes final results, and the same on a recognizer
// restricted to the spell words by libvosk's grammar.
#pragma once

#include <string>

namespace voice::harness {

// The default script of the confusable lexicon: every spell word after words
// that begin like another one, ordinary words and rivals that begin like one.
extern const char* const CONFUSABLE_SCRIPT;

struct BaselineRun {
  std::string script;
  bool confusable = true;
  bool follow_partials = false;
  int seeds = 1;  // the script rendered with seeds 1..seeds, each decoded on its own
  // A model directory in the synthetic one's place (`follow_partials` then has no
  // effect); it must decode the chosen lexicon's synthetic speech.
  std::string model{};
};

// Prints, per listener, right/missed/wrong/extra (of them repeats) spell words,
// the latency from each word's true end (p50, p90) and the CPU time per second
// of audio, then the flicker of the partial hypotheses. Returns the exit status.
int run_baselines(const BaselineRun& run);

}  // namespace voice::harness
