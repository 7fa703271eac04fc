// The worker's loopback socket: what a read gives, and the wait that ends a
// pass without a stream.
#include "worker/udp_socket.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>

namespace voice {
namespace {

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

TEST(UdpSocket, ReceiveGivesEachDatagramWithItsSourceOrMarksItTooLong) {
  UdpSocket worker;
  UdpSocket game;
  EXPECT_FALSE(worker.receive(64).has_value()) << "nothing waits yet";

  game.send_to("0123456789", {LOOPBACK, worker.port()});
  game.send_to("next", {LOOPBACK, worker.port()});
  game.send_to("0123", {LOOPBACK, worker.port()});
  worker.wait_readable(10.0);
  const auto first = worker.receive(4);
  ASSERT_TRUE(first.has_value());
  EXPECT_TRUE(first->too_long);
  EXPECT_EQ(first->bytes, "") << "never the first bytes of a longer datagram";
  EXPECT_EQ(first->source, (Endpoint{LOOPBACK, game.port()}));
  worker.wait_readable(10.0);
  const auto second = worker.receive(64);
  ASSERT_TRUE(second.has_value());
  EXPECT_FALSE(second->too_long);
  EXPECT_EQ(second->bytes, "next");
  worker.wait_readable(10.0);
  const auto exact = worker.receive(4);
  ASSERT_TRUE(exact.has_value());
  EXPECT_FALSE(exact->too_long) << "exactly the limit fits";
  EXPECT_EQ(exact->bytes, "0123");
  EXPECT_FALSE(worker.receive(64).has_value());
}

// The limits are far beyond what any machine takes to deliver on loopback:
// the wait must end because a datagram came, not because its time ran out.
TEST(UdpSocket, WaitEndsAsSoonAsADatagramWaits) {
  UdpSocket worker;
  UdpSocket game;
  game.send_to("{}", {LOOPBACK, worker.port()});
  const auto start = std::chrono::steady_clock::now();
  worker.wait_readable(30.0);
  EXPECT_LT(seconds_since(start), 10.0);
  EXPECT_TRUE(worker.receive(64).has_value());
}

// An idle worker wakes once per wait, not once per millisecond beside the
// game; a wait shorter than a millisecond still sleeps one.
TEST(UdpSocket, AnIdleWaitLastsItsTime) {
  UdpSocket worker;
  for (const double seconds : {0.05, 0.0004}) {
    const auto start = std::chrono::steady_clock::now();
    worker.wait_readable(seconds);
    EXPECT_GE(seconds_since(start), seconds) << seconds << " s";
  }
}

TEST(UdpSocket, AClosedSocketNeitherWaitsNorReceives) {
  UdpSocket worker;
  worker.close();
  const auto start = std::chrono::steady_clock::now();
  worker.wait_readable(30.0);
  EXPECT_LT(seconds_since(start), 10.0);
  EXPECT_FALSE(worker.receive(64).has_value());
}

// The system hands a closed socket's descriptor to the next one that is
// opened; the closed socket's destructor must leave it alone.
TEST(UdpSocket, ClosingGivesUpTheDescriptorForGood) {
  UdpSocket game;
  auto closed = std::make_unique<UdpSocket>();
  closed->close();
  UdpSocket worker;
  closed.reset();
  game.send_to("{}", {LOOPBACK, worker.port()});
  worker.wait_readable(10.0);
  EXPECT_TRUE(worker.receive(64).has_value()) << "the socket opened after it was closed by its destructor";
}

}  // namespace
}  // namespace voice
