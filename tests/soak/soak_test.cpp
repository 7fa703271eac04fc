// Soak runs of the live worker, under the ctest label "soak" and left out of
// the default test command (they take minutes):
//   cd build && ctest -L soak --output-on-failure
// Each prints its figures: words spoken, commanded, lost and doubled; datagrams
// sent, the worst gap between status datagrams, the worker's memory.
#include <iostream>
#include <memory>
#include <thread>

#include "worker/soak_support.h"

namespace voice::soak {
namespace {

// Ten thousand datagrams in bursts of 500 every half second while forty spell
// words play, continuous and push-to-talk, across generation changes.
TEST(Soak, TenThousandDatagramsWhileSpeechPlaysChangeNothing) {
  expect_flood_changes_nothing("flood of 10000",
                               {.seed = 21, .words = 40, .datagrams = 10000, .burst = 500, .interval = 0.5});
}

// A thousand spell words in four sessions side by side, each with its own
// worker, microphone and game: continuous stretches long enough for rollovers,
// push-to-talk utterances, generation and mode changes in the pauses, device
// refreshes every seven seconds. Everything must add up exactly.
TEST(Soak, AThousandSpellWordsNothingLostNothingDoubled) {
  constexpr int SESSIONS = 4;
  std::vector<std::unique_ptr<SoakSession>> sessions(SESSIONS);
  std::vector<Tally> tallies(SESSIONS);
  std::vector<std::thread> threads;
  for (int s = 0; s < SESSIONS; ++s) {
    threads.emplace_back([&, s] {
      sessions[s] = std::make_unique<SoakSession>();
      if (!sessions[s]->ok()) {
        tallies[s].detail = "the worker did not start";
        return;
      }
      PlanOptions plan;
      plan.seed = 100 + static_cast<std::uint64_t>(s);
      plan.words = 250;
      plan.ptt_share = 0.25;
      plan.long_every = 6;
      plan.generation_every = 4;
      SessionOptions options;
      options.refresh_every = 7.0;
      tallies[s] = sessions[s]->run(make_plan(plan), options);
    });
  }
  for (std::thread& thread : threads) thread.join();

  Tally total;
  for (int s = 0; s < SESSIONS; ++s) {
    report("session " + std::to_string(s + 1), tallies[s]);
    if (!tallies[s].detail.empty()) std::cout << "  " << tallies[s].detail << std::endl;
    EXPECT_EQ(tallies[s].exit_code, 0) << "session " << s + 1 << ": " << tallies[s].detail;
    if (!SANITIZED_BUILD) {
      EXPECT_LT(tallies[s].worst_status_gap, 0.3) << "session " << s + 1;
    }
    total += tallies[s];
  }
  report("all sessions", total);
  RecordProperty("spoken", total.spoken);
  RecordProperty("commanded", total.commanded);
  RecordProperty("lost", total.lost);
  RecordProperty("doubled", total.doubled);
  EXPECT_GE(total.spoken, 1000);
  EXPECT_EQ(total.lost, 0) << total.detail;
  EXPECT_EQ(total.doubled, 0) << total.detail;
  EXPECT_EQ(total.wrong_generation, 0) << total.detail;
  EXPECT_EQ(total.id_breaks, 0);
  EXPECT_EQ(total.missed_steps, 0) << total.detail;
}

}  // namespace
}  // namespace voice::soak
