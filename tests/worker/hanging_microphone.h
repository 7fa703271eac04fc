// A live worker on a private virtual microphone whose opens and closes can be
// made to hang for real: freezing the PulseAudio server blocks the call inside
// PortAudio, as a Mac does while it waits for the microphone permission.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "live_test_support.h"
#include "support/virtual_microphone.h"

namespace voice::live {

class HangingMicrophoneTest : public ::testing::Test {
 protected:
  void SetUp() override { model = synthetic_model(dir.path()); }

  // Starts the worker on the microphone and waits until it has started and the microphone is warm.
  void start(GamePeer& peer, const std::string& program = testing::worker_program()) {
    testing::WorkerLaunch launch = with_model(model);
    launch.env = mic.env();
    peer.start(program, launch);
    ASSERT_TRUE(peer.wait_status([](const Json& j) { return is_status(j, "disabled", "Микрофон выключен"); }, 10.0))
        << peer.worker_log();
    mic.wait_warm();
  }

  // Freezes the server, then sends `control`, which asks for the microphone: the open hangs.
  void hang_open(GamePeer& peer, const Json& control) {
    mic.freeze();
    peer.send(control);
    ASSERT_TRUE(peer.wait_status([](const Json& j) { return is_status(j, "opening"); }, 2.0));
  }

  TempDir dir;
  std::string model;
  testing::VirtualMicrophone mic;
};

}  // namespace voice::live
