// perf-harness baselines: our recognizer beside two naive clients of libvosk on
// the same synthetic speech, decoded offline frame by frame.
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
};

// Prints, per listener, right/missed/wrong/extra spell words and the latency
// from each word's true end (p50, p90), then the flicker of the partial
// hypotheses. Returns the exit status.
int run_baselines(const BaselineRun& run);

}  // namespace voice::harness
