// The game's requests against a real hang: a frozen PulseAudio server blocks
// the microphone's open or close inside PortAudio while the game goes on
// sending, as it does on a Mac that waits for the microphone permission.
#include <sys/stat.h>

#include <fstream>
#include <iostream>

#include "hanging_microphone.h"
#include "live_test_support.h"
#include "support/virtual_microphone.h"

namespace voice::live {
namespace {

const char* const HOLD_THE_KEY = "Удерживайте клавишу речи";

void listen(GamePeer& peer, double seconds) {
  const double until = monotonic_seconds() + seconds;
  while (monotonic_seconds() < until) peer.next(0.02);
}

std::vector<Received> statuses_since(const GamePeer& peer, double since) {
  std::vector<Received> out;
  for (const Received& r : peer.log())
    if (r.at >= since && r.json.value("type", "") == "status") out.push_back(r);
  return out;
}

class HangingCall : public HangingMicrophoneTest {};

// The player taps push-to-talk again while the open of the first press hangs
// for a second: release during the hang, press right as it ends. The worker
// must end up listening while the key is held, without waiting for the game's
// next periodic control.
TEST_F(HangingCall, APushToTalkTapDuringAHangingOpenEndsListening) {
  GamePeer peer;
  start(peer);
  const Json press = peer.control(1, true, "ptt", true), release = peer.control(1, true, "ptt", false);
  peer.send(release);
  ASSERT_TRUE(peer.wait_status([](const Json& j) { return is_status(j, "disabled", HOLD_THE_KEY); }, 5.0));
  for (int tap = 0; tap < 4; ++tap) {
    SCOPED_TRACE("tap " + std::to_string(tap));
    hang_open(peer, press);
    listen(peer, 1.0);
    peer.send(release);
    listen(peer, 0.15);
    mic.thaw();
    const double pressed = monotonic_seconds();
    peer.send(press);
    ASSERT_TRUE(peer.wait_status([](const Json& j) { return is_status(j, "ready", "Слушаю"); }, 5.0));
    listen(peer, 0.6);  // less than the game's 1 s repeat: no second chance
    const std::vector<Received> after = statuses_since(peer, pressed);
    ASSERT_FALSE(after.empty());
    EXPECT_TRUE(is_status(after.back().json, "ready", "Слушаю")) << after.back().bytes;

    peer.send(release);
    ASSERT_TRUE(peer.wait_status([](const Json& j) { return is_status(j, "disabled", HOLD_THE_KEY); }, 5.0));
  }
}

// A control that the game sends while the stream of the previous generation
// is being closed (the close hangs) and that disables: the open that the new
// generation would make is given up before it begins.
TEST_F(HangingCall, ADisablingControlDuringAHangingCloseIsNotOverruledByTheReopen) {
  GamePeer peer;
  start(peer);
  peer.send(peer.control(1, true));
  ASSERT_TRUE(peer.wait_status([](const Json& j) { return is_status(j, "ready", "Слушаю"); }, 5.0));
  mic.freeze();
  const double since = monotonic_seconds();
  peer.send(peer.control(2, true));  // a boundary: close, then open under generation 2
  listen(peer, 0.4);
  peer.send(peer.control(2, false));
  listen(peer, 0.3);
  mic.thaw();
  EXPECT_TRUE(peer.wait_status([](const Json& j) { return is_status(j, "disabled", "Микрофон выключен"); }, 5.0));
  listen(peer, 0.5);
  for (const Received& r : statuses_since(peer, since)) {
    if (r.json["generation"] == 2) {
      EXPECT_NE(r.json["state"], "opening") << r.bytes;
      EXPECT_NE(r.json["state"], "ready") << r.bytes;
    }
  }
  EXPECT_TRUE(is_status(peer.log().back().json, "disabled")) << peer.log().back().bytes;
}

// A refresh asked for during a hanging open is carried out once the open is
// over; here the open is also cancelled, so the refresh re-reads the system's
// devices and finds one that was added while the open hung.
TEST_F(HangingCall, ARefreshDuringAHangingOpenIsNotLost) {
  GamePeer peer;
  start(peer);
  hang_open(peer, peer.control(1, true));
  mic.plug_in_headset();
  peer.send(peer.message("refresh_devices"));
  peer.send(peer.control(1, false));
  listen(peer, 0.3);
  mic.thaw();
  auto listed = peer.wait_status(
      [](const Json& j) {
        for (const auto& device : j["devices"])
          if (device["name"] == "headset") return true;
        return false;
      },
      5.0);
  EXPECT_TRUE(listed) << peer.log().back().bytes;
}

// Thousands of nested arrays fit in one datagram. With the 512 KiB stacks of
// macOS's secondary threads (here all stacks, through ulimit) such a control
// must neither crash the guardian during a hanging open nor the main loop.
TEST_F(HangingCall, ADeeplyNestedControlCrashesNothingOnSmallStacks) {
  const std::string wrapper = dir.path() + "/small-stacks";
  {
    std::ofstream script(wrapper);
    script << "#!/bin/sh\nulimit -s 512 || exit 97\nexec '" << testing::worker_program() << "' \"$@\"\n";
  }
  ::chmod(wrapper.c_str(), 0755);
  GamePeer peer;
  start(peer, wrapper);
  auto nested_control = [&](std::int64_t generation) {
    Json control = peer.control(generation, false);
    std::string bytes = control.dump();
    bytes.pop_back();
    bytes += ", \"x\": " + std::string(8000, '[') + std::string(8000, ']') + "}";
    return bytes;
  };
  ASSERT_LE(nested_control(3).size(), 16384u);

  peer.send_raw(nested_control(0));  // to the main loop; were it read, it would change nothing
  listen(peer, 0.3);
  EXPECT_FALSE(peer.worker().wait_exit(0.0)) << "the main loop crashed";

  hang_open(peer, peer.control(1, true));
  peer.send_raw(nested_control(3));  // to the guardian
  listen(peer, 0.3);
  EXPECT_FALSE(peer.worker().wait_exit(0.0)) << "the guardian crashed";
  mic.thaw();
  auto ready = peer.wait_status([](const Json& j) { return j["state"] != "opening"; }, 5.0);
  ASSERT_TRUE(ready);
  EXPECT_TRUE(is_status(ready->json, "ready", "Слушаю")) << "the nested control was dropped: " << ready->bytes;
  EXPECT_EQ(ready->json["generation"], 1);
  peer.send(peer.message("shutdown"));
  EXPECT_EQ(peer.worker().wait_exit(3.0), 0);
}

}  // namespace
}  // namespace voice::live
