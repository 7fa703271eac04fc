// What one stream leaves behind for the next: no flag of lost audio, and no
// callback of a stream that failed to stop.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "worker/stream_gate.h"
#include "worker_probe.h"

namespace voice {
namespace {

class StopLeavesNothing : public ::testing::Test {
 protected:
  void SetUp() override {
    worker = make_worker(peer, &now);
    WorkerProbe::install_recognizer(*worker, /*speech=*/false);
  }
  void capture(PaStreamCallbackFlags flags = 0) {
    std::vector<std::uint8_t> block = pcm_block(3277);
    worker->callback(block.data(), 320, nullptr, flags);
  }

  testing::GamePeer peer;
  double now = 100.0;
  std::unique_ptr<Worker> worker;
};

TEST_F(StopLeavesNothing, LostAudioOfTheEndedStreamCostsTheNextOneNothing) {
  capture(paInputOverflow);  // the stream ends with audio lost, and no drain after it
  worker->stop_input();
  EXPECT_FALSE(WorkerProbe::overflow(*worker).load());

  WorkerProbe::message(*worker) = "Слушаю";  // the next stream runs
  capture();
  worker->drain_audio();
  EXPECT_EQ(WorkerProbe::message(*worker), "Слушаю");
  EXPECT_EQ(WorkerProbe::recognizer(*worker).audio_ms(), 20) << "its first frame is fed";
}

TEST_F(StopLeavesNothing, AFlushWithAudioLostStillReportsTheSkip) {
  capture();
  capture(paInputOverflow);
  worker->stop_input(/*finish=*/true);
  EXPECT_EQ(WorkerProbe::message(*worker), "Пропуск звука — повторите команду");
  EXPECT_FALSE(WorkerProbe::overflow(*worker).load());
}

TEST(StreamGate, AClosedGateLetsNoCallbackIn) {
  StreamGate gate;
  ASSERT_TRUE(gate.enter());
  gate.leave();
  gate.close();
  EXPECT_FALSE(gate.enter());
  EXPECT_FALSE(gate.enter()) << "and stays closed";
}

TEST(StreamGate, CloseWaitsForTheCallbackInside) {
  StreamGate gate;
  std::atomic<bool> inside{false}, left{false};
  std::thread callback([&] {
    ASSERT_TRUE(gate.enter());
    inside = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    left = true;
    gate.leave();
  });
  while (!inside) std::this_thread::yield();
  gate.close();
  EXPECT_TRUE(left) << "close returned while a callback was still putting a frame";
  callback.join();
}

// A stream whose stop failed goes on calling back while its gate closes: the
// calls that the gate turns away must not count as inside, or close waits for
// ever and the worker's main thread with it.
TEST(StreamGate, CallbacksTurnedAwayDoNotHoldUpClose) {
  // Shared, so that a close that never returns cannot outlive what it waits on.
  auto gate = std::make_shared<StreamGate>();
  auto closed = std::make_shared<std::atomic<bool>>(false);
  ASSERT_TRUE(gate->enter());
  std::thread closing([gate, closed] {
    gate->close();
    *closed = true;
  });
  while (gate->enter()) gate->leave();  // until the closing gate turns the stream away
  gate->leave();                        // the callback that was inside leaves
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!*closed && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  if (*closed) {
    closing.join();
  } else {
    closing.detach();
    ADD_FAILURE() << "close still waits 10 s after the last callback inside left";
  }
}

}  // namespace
}  // namespace voice
