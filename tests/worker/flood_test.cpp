// The short flood of the default run: a thousand datagrams that the worker must
// drop, sent in bursts while twenty spell words play through the
// virtual microphone in continuous and push-to-talk listening, across a
// generation change and device refreshes. The long runs (ten thousand
// datagrams, a thousand words) are in tests/soak under the ctest label "soak".
#include "soak_support.h"

namespace voice::soak {
namespace {

TEST(Flood, AThousandDatagramsWhileSpeechPlaysChangeNothing) {
  expect_flood_changes_nothing("flood", {.seed = 11, .words = 20, .datagrams = 1000, .burst = 100, .interval = 1.0});
}

}  // namespace
}  // namespace voice::soak
