// The short flood of the default run: a thousand datagrams that the worker must
// drop, sent in bursts while twenty spell words play through the
// virtual microphone in continuous and push-to-talk listening, across a
// generation change and device refreshes. The long runs (ten thousand
// datagrams, a thousand words) are in tests/soak under the ctest label "soak".
#include <iostream>

#include "soak_support.h"

namespace voice::soak {
namespace {

void report(const char* name, const Tally& t) { std::cout << name << ": " << summary(t) << std::endl; }

TEST(Flood, AThousandDatagramsWhileSpeechPlaysChangeNothing) {
  SoakSession session;
  ASSERT_TRUE(session.ok()) << session.worker_log();
  PlanOptions plan;
  plan.seed = 11;
  plan.words = 20;
  plan.ptt_share = 0.3;
  plan.generation_every = 3;
  SessionOptions options;
  options.flood_total = 1000;
  options.flood_burst = 100;
  options.flood_interval = 1.0;
  options.refresh_every = 5.0;
  const Tally t = session.run(make_plan(plan), options);
  report("flood", t);

  EXPECT_EQ(t.flood_sent, 1000);
  EXPECT_EQ(t.lost, 0) << t.detail;
  EXPECT_EQ(t.doubled, 0) << t.detail;
  EXPECT_EQ(t.wrong_generation, 0) << t.detail;
  EXPECT_EQ(t.id_breaks, 0);
  EXPECT_EQ(t.missed_steps, 0) << t.detail;
  if (!SANITIZED_BUILD) {
    EXPECT_LT(t.worst_status_gap, 0.3);
    EXPECT_LT(t.rss_after_kb - t.rss_warm_kb, 2048) << "kB of growth after the first third of the speech";
  }
  EXPECT_EQ(t.exit_code, 0) << t.detail;
}

}  // namespace
}  // namespace voice::soak
