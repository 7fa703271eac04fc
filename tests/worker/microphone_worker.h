// A live worker that hears a private virtual microphone: the synthetic model,
// the PulseAudio server and the worker's start-up, up to a warm microphone.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "live_test_support.h"
#include "support/virtual_microphone.h"

namespace voice::live {

class MicrophoneWorkerTest : public ::testing::Test {
 protected:
  void SetUp() override { model = synthetic_model(dir.path()); }

  // Starts the worker on the microphone and waits until its start-up is done and the microphone is warm.
  void start(GamePeer& peer, const std::string& program = testing::worker_program()) {
    testing::WorkerLaunch launch = with_model(model);
    launch.env = mic.env();
    ASSERT_TRUE(start_ready_worker(peer, model, launch, program)) << peer.worker_log();
    mic.wait_warm();
  }

  // Sends `control` and waits for the stream to run.
  static void open(GamePeer& peer, const Json& control) {
    peer.send(control);
    ASSERT_TRUE(peer.wait_status([](const Json& j) { return is_status(j, "ready", "Слушаю"); }, 5.0))
        << peer.worker_log();
  }

  TempDir dir;
  std::string model;
  testing::VirtualMicrophone mic;
};

// The same, with the worker started on `peer` before each test.
class StartedMicrophoneWorkerTest : public MicrophoneWorkerTest {
 protected:
  void SetUp() override {
    MicrophoneWorkerTest::SetUp();
    start(peer);
  }

  void open(const Json& control) { MicrophoneWorkerTest::open(peer, control); }

  GamePeer peer;  // last, so the worker ends before its microphone
};

}  // namespace voice::live
