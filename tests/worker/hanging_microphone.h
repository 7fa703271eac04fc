// A live worker on a private virtual microphone whose opens and closes can be
// made to hang for real: freezing the PulseAudio server blocks the call inside
// PortAudio, as a Mac does while it waits for the microphone permission.
#pragma once

#include <gtest/gtest.h>

#include "microphone_worker.h"

namespace voice::live {

class HangingMicrophoneTest : public MicrophoneWorkerTest {
 protected:
  // Freezes the server, then sends `control`, which asks for the microphone: the open hangs.
  void hang_open(GamePeer& peer, const Json& control) {
    mic.freeze();
    peer.send(control);
    ASSERT_TRUE(peer.wait_status([](const Json& j) { return is_status(j, "opening"); }, 2.0));
  }
};

}  // namespace voice::live
