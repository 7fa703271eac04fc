// Capture on the worker's side of the frame queue, driven directly with a fake
// clock: the callback as PortAudio would call it, then the drain.
#include <gtest/gtest.h>

#include <functional>

#include "worker/frame_queue.h"
#include "worker_probe.h"

namespace voice {
namespace {

class Capture : public ::testing::Test {
 protected:
  void SetUp() override {
    worker = make_worker(peer, &now);
    WorkerProbe::install_recognizer(*worker, /*speech=*/false);
  }

  // One block as PortAudio's callback thread would deliver it, at `now`.
  void capture(int amplitude = 3277, PaStreamCallbackFlags flags = 0, unsigned long frames = 320) {
    std::vector<std::uint8_t> block = pcm_block(amplitude, frames * 2);
    EXPECT_EQ(worker->callback(block.data(), frames, nullptr, flags), paContinue);
  }
  std::int64_t fed_ms() { return WorkerProbe::recognizer(*worker).audio_ms(); }

  testing::GamePeer peer;
  double now = 100.0;
  std::unique_ptr<Worker> worker;
};

TEST_F(Capture, FramesAreFedWithTheirLevel) {
  for (int i = 0; i < 3; ++i) capture();
  worker->drain_audio();
  EXPECT_EQ(fed_ms(), 60);
  EXPECT_NEAR(WorkerProbe::level(*worker), 0.6, 1e-3);
  EXPECT_EQ(WorkerProbe::queued(*worker), 0u);
}

TEST_F(Capture, LostAudioDropsTheQueueForOnePass) {
  capture();
  worker->drain_audio();
  ASSERT_EQ(fed_ms(), 20);
  capture();
  capture(3277, paInputOverflow);
  capture();
  EXPECT_TRUE(WorkerProbe::overflow(*worker).load());
  EXPECT_EQ(WorkerProbe::queued(*worker), 3u);

  worker->drain_audio();
  EXPECT_EQ(fed_ms(), 0) << "the recognizer is reset and nothing is fed in this pass";
  EXPECT_EQ(WorkerProbe::queued(*worker), 0u);
  EXPECT_FALSE(WorkerProbe::overflow(*worker).load());
  EXPECT_EQ(WorkerProbe::message(*worker), "Пропуск звука — повторите команду");

  capture();
  capture();
  worker->drain_audio();
  EXPECT_EQ(fed_ms(), 40);
}

TEST_F(Capture, The26thFrameIsDroppedAndMarksOverflow) {
  for (int i = 0; i < 25; ++i) capture();
  EXPECT_FALSE(WorkerProbe::overflow(*worker).load());
  capture();
  EXPECT_EQ(WorkerProbe::queued(*worker), 25u);
  EXPECT_TRUE(WorkerProbe::overflow(*worker).load());
}

TEST_F(Capture, AFrameOfAnEarlierGenerationResetsAndTheRestAreFed) {
  WorkerProbe::generation(*worker) = 1;
  for (int i = 0; i < 4; ++i) capture();
  worker->drain_audio();
  ASSERT_EQ(fed_ms(), 80);
  capture();
  WorkerProbe::generation(*worker) = 2;
  capture();
  capture();
  worker->drain_audio();
  EXPECT_EQ(fed_ms(), 40);
}

TEST_F(Capture, FramesOlderThanHalfASecondAreStale) {
  for (int i = 0; i < 3; ++i) capture();
  worker->drain_audio();
  ASSERT_EQ(fed_ms(), 60);
  capture();  // at 100.0
  now += 0.2;
  capture();  // at 100.2
  now += 0.4;
  worker->drain_audio();  // at 100.6: the first is 0.6 s old, the second 0.4 s
  EXPECT_EQ(fed_ms(), 20);
}

// A decoder slower than real time, as a sanitizer build on a busy machine has
// one: the next block arrives while each frame is decoded.
class ArrivingWhileDecoded final : public VoiceDetector {
 public:
  explicit ArrivingWhileDecoded(std::function<void()> arrive) : arrive_(std::move(arrive)) {}
  bool is_speech(std::span<const std::int16_t>) override {
    arrive_();
    return false;
  }

 private:
  std::function<void()> arrive_;
};

// The queue is then never found empty; a pass still ends after one queue's
// worth, so that the main loop gets to the game's datagrams (a shutdown, a
// control) and to its heartbeat in between.
TEST_F(Capture, APassEndsAfterOneQueueWhileBlocksKeepArriving) {
  int arrived = 0;
  WorkerProbe::install_recognizer(*worker, [&] {
    return std::make_unique<ArrivingWhileDecoded>([&] {
      if (++arrived < 1000) capture();
    });
  });
  for (int i = 0; i < 25; ++i) capture();
  worker->drain_audio();
  EXPECT_EQ(fed_ms(), 25 * 20);
  EXPECT_EQ(WorkerProbe::queued(*worker), 25u) << "what arrived meanwhile waits for the next pass";
}

TEST_F(Capture, ABlockOfAnotherSizeIsSkippedWithoutReset) {
  capture();
  worker->drain_audio();
  ASSERT_EQ(fed_ms(), 20);
  capture(16000, 0, 640);  // 1280 bytes
  worker->drain_audio();
  EXPECT_EQ(fed_ms(), 20);
  EXPECT_NEAR(WorkerProbe::level(*worker), 0.6, 1e-3);
  EXPECT_EQ(WorkerProbe::queued(*worker), 0u);
}

TEST_F(Capture, StopWithoutStreamStillEmptiesResetsAndZeroes) {
  capture();
  worker->drain_audio();
  capture();
  capture();
  worker->stop_input();
  EXPECT_EQ(WorkerProbe::blocking(*worker), "");
  EXPECT_EQ(WorkerProbe::queued(*worker), 0u);
  EXPECT_EQ(fed_ms(), 0);
  EXPECT_EQ(WorkerProbe::level(*worker), 0.0);
  EXPECT_FALSE(peer.next(0.05)) << "nothing is reported";
}

class Flush : public Capture {
 protected:
  void SetUp() override {
    worker = make_worker(peer, &now);
    WorkerProbe::install_recognizer(*worker, /*speech=*/true);
    // One voiced frame fed: the next one starts a segment.
    capture();
    worker->drain_audio();
    capture();
  }
};

TEST_F(Flush, FeedsTheQueuedFramesThenReportsTheSegment) {
  worker->stop_input(/*finish=*/true);
  auto received = peer.next(1.0);
  ASSERT_TRUE(received);
  EXPECT_EQ(received->json["type"], "recognition");
  EXPECT_EQ(received->json["accepted"], false);
  EXPECT_EQ(received->json["text"], "привет");
  EXPECT_EQ(WorkerProbe::last_text(*worker), "привет");
  EXPECT_EQ(WorkerProbe::queued(*worker), 0u);
  EXPECT_EQ(fed_ms(), 0);
}

TEST_F(Flush, WithAudioLostReportsNothing) {
  WorkerProbe::overflow(*worker) = true;
  worker->stop_input(/*finish=*/true);
  EXPECT_FALSE(peer.next(0.1));
  EXPECT_EQ(WorkerProbe::message(*worker), "Пропуск звука — повторите команду");
  EXPECT_EQ(WorkerProbe::queued(*worker), 0u);
  EXPECT_EQ(fed_ms(), 0);
}

TEST(FrameQueue, KeepsOrderAndCarriesOddSizes) {
  FrameQueue<3> queue;
  std::vector<std::uint8_t> a(640, 1), b(1280, 2), c(10, 3);
  EXPECT_TRUE(queue.put(1, 0.5, a.data(), a.size()));
  EXPECT_TRUE(queue.put(2, 0.6, b.data(), b.size()));
  EXPECT_TRUE(queue.put(3, 0.7, c.data(), c.size()));
  EXPECT_FALSE(queue.put(4, 0.8, a.data(), a.size()));
  CapturedFrame frame;
  ASSERT_TRUE(queue.take(frame));
  EXPECT_EQ(frame.generation, 1);
  EXPECT_EQ(frame.size, 640u);
  EXPECT_EQ(frame.pcm[639], 1);
  EXPECT_TRUE(queue.put(5, 0.9, a.data(), a.size()));
  ASSERT_TRUE(queue.take(frame));
  EXPECT_EQ(frame.size, 1280u);
  EXPECT_EQ(frame.pcm[639], 2);
  ASSERT_TRUE(queue.take(frame));
  EXPECT_EQ(frame.size, 10u);
  EXPECT_DOUBLE_EQ(frame.captured, 0.7);
  ASSERT_TRUE(queue.take(frame));
  EXPECT_EQ(frame.generation, 5);
  EXPECT_FALSE(queue.take(frame));
}

}  // namespace
}  // namespace voice
