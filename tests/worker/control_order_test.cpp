// The order in which the game's requests take effect: the guardian's inbox on
// its own, and the main loop's intake when the guardian has deferred a control
// while an earlier one blocked and a newer one still waits on the socket.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "worker/control_inbox.h"
#include "worker/datagram.h"
#include "worker_probe.h"

namespace voice {
namespace {

using Kind = DeferredRequest::Kind;
using testing::GamePeer;

ControlRequest request(std::int64_t generation, bool enabled, const std::string& mode = "continuous",
                       bool ptt = false) {
  ControlRequest out;
  out.generation = generation;
  out.enabled = enabled;
  out.mode = mode;
  out.ptt = ptt;
  return out;
}

Json datagram(const ControlRequest& control) {
  return Json{{"type", "control"}, {"session", "s"},          {"generation", control.generation},
              {"enabled", control.enabled}, {"mode", control.mode}, {"ptt", control.ptt}};
}

std::vector<std::string> drain(ControlInbox& inbox) {
  std::vector<std::string> out;
  while (auto taken = inbox.take())
    out.push_back(taken->kind == Kind::refresh_devices ? "refresh" : "control " + std::to_string(taken->control.generation));
  return out;
}

TEST(ControlInbox, KeepsArrivalOrderAndOnlyTheNewestControl) {
  struct Case {
    const char* name;
    std::vector<std::string> arrivals;  // "refresh" or a control's generation
    std::vector<std::string> taken;
  };
  const Case cases[] = {
      {"a newer control replaces the deferred one", {"5", "6"}, {"control 6"}},
      {"a refresh before a control stays before it", {"refresh", "5"}, {"refresh", "control 5"}},
      {"a refresh after a control stays after it", {"5", "refresh"}, {"control 5", "refresh"}},
      {"a refresh right behind a refresh adds nothing", {"refresh", "refresh"}, {"refresh"}},
      {"refreshes on both sides of a control are both kept", {"refresh", "5", "refresh"}, {"refresh", "control 5", "refresh"}},
      {"the control between two refreshes is replaced: one refresh, then the newest control",
       {"refresh", "5", "refresh", "6"}, {"refresh", "control 6"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ControlInbox inbox;
    for (const std::string& arrival : c.arrivals) {
      if (arrival == "refresh") {
        inbox.defer_refresh();
      } else {
        inbox.defer_control(request(std::stoi(arrival), true), false);
      }
    }
    EXPECT_EQ(drain(inbox), c.taken);
  }
}

TEST(ControlInbox, ACancelStaysRaisedUntilItsControlIsTaken) {
  ControlInbox inbox;
  EXPECT_FALSE(inbox.cancel_raised());
  EXPECT_FALSE(inbox.deferred_generation());

  inbox.defer_refresh();
  inbox.defer_control(request(5, false), true);
  EXPECT_EQ(inbox.deferred_generation(), 5);
  inbox.defer_control(request(6, true), false);
  EXPECT_TRUE(inbox.cancel_raised()) << "a control that keeps the stream does not lower an earlier cancel";
  EXPECT_EQ(inbox.deferred_generation(), 6);

  ASSERT_EQ(inbox.take()->kind, Kind::refresh_devices);
  EXPECT_TRUE(inbox.cancel_raised()) << "a refresh taken first leaves the cancel of the control behind it";
  EXPECT_EQ(inbox.take()->control.generation, 6);
  EXPECT_FALSE(inbox.cancel_raised());
  EXPECT_FALSE(inbox.take());
}

// The game's socket holds a control `first` and then `later`. While `first`
// opens the microphone, the guardian defers `deferred` (here the test's clock
// does so when the opening phase begins, as the guardian would during a
// hanging open). `deferred` arrived before `later`, so `later` must win.
class Intake : public ::testing::Test {
 protected:
  void SetUp() override {
    Options options;
    options.client_port = peer.port();
    options.session = "s";
    options.parent_pid = static_cast<int>(::getppid());
    WorkerHooks hooks;
    hooks.clock = [this] {
      if (pending && WorkerProbe::blocking(*worker) == "opening") {
        WorkerProbe::inbox(*worker).defer_control(*pending, true);
        pending.reset();
      }
      return now;
    };
    worker = std::make_unique<Worker>(options, hooks);
    WorkerProbe::install_recognizer(*worker, false);
    peer.aim_at(worker->port());
  }

  std::unique_ptr<Worker> worker;
  GamePeer peer;
  double now = 50.0;
  std::optional<ControlRequest> pending;
};

TEST_F(Intake, TheNewestControlWins) {
  struct Case {
    const char* name;
    ControlRequest deferred;
    ControlRequest later;
    ControlRequest wins;
  };
  const ControlRequest press = request(5, true, "ptt", true), release = request(5, true, "ptt", false);
  const Case cases[] = {
      {"push-to-talk: released during the open, pressed again", release, press, press},
      {"push-to-talk: pressed during the open, released", press, release, release},
      {"disabled during the open, enabled again", request(5, false), request(5, true), request(5, true)},
      {"enabled under a new generation, then disabled", request(6, true), request(6, false), request(6, false)},
      {"a new generation, then a newer one", request(6, true), request(7, true), request(7, true)},
      {"a control of a lower generation than the deferred one stays ignored", request(7, false), request(6, true),
       request(7, false)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WorkerProbe::generation(*worker) = 4;
    WorkerProbe::enabled(*worker) = false;
    WorkerProbe::mode(*worker) = "continuous";
    WorkerProbe::ptt(*worker) = false;
    WorkerProbe::state(*worker) = "disabled";
    now += 1.0;
    pending = c.deferred;
    peer.send(datagram(request(5, true, c.deferred.mode, true)));  // opens: the first control of the pass
    peer.send(datagram(c.later));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));

    WorkerProbe::take_requests(*worker);

    EXPECT_FALSE(pending) << "the first control opened the microphone";
    EXPECT_EQ(WorkerProbe::generation(*worker).load(), c.wins.generation);
    EXPECT_EQ(WorkerProbe::enabled(*worker), c.wins.enabled);
    EXPECT_EQ(WorkerProbe::mode(*worker), c.wins.mode);
    EXPECT_EQ(WorkerProbe::ptt(*worker), c.wins.ptt);
    const bool listening = c.wins.enabled && (c.wins.mode == "continuous" || c.wins.ptt);
    // With a microphone the last open ends "ready", without one "error".
    EXPECT_EQ(WorkerProbe::state(*worker) == "disabled", !listening) << WorkerProbe::state(*worker);
    EXPECT_FALSE(WorkerProbe::inbox(*worker).take());
    worker->stop_input();
    while (peer.next(0.01)) {
    }
  }
}

TEST_F(Intake, ARefreshDeferredDuringABlockingCallIsCarriedOut) {
  WorkerProbe::inbox(*worker).defer_refresh();
  WorkerProbe::device_list(*worker) = {{7, "gone"}};
  WorkerProbe::take_requests(*worker);
  auto status = peer.next(1.0);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->json["type"], "status");
  for (const auto& device : status->json["devices"]) EXPECT_NE(device["name"], "gone");
}

// The guardian raised a cancel while the control now being applied closed the
// old stream: the open it would make next is given up before it begins, and
// the game never sees it start.
TEST_F(Intake, AnOpenThatACancelPrecedesIsNeverTried) {
  WorkerProbe::inbox(*worker).defer_control(request(5, false), true);
  WorkerProbe::device_list(*worker) = {{7, "as before"}};
  worker->open_input();
  EXPECT_EQ(WorkerProbe::state(*worker), "disabled");
  EXPECT_EQ(WorkerProbe::message(*worker), "Микрофон выключен");
  EXPECT_EQ(WorkerProbe::device_list(*worker), (std::vector<InputDevice>{{7, "as before"}})) << "no enumeration";
  EXPECT_FALSE(peer.next(0.05)) << "no \"opening\" status";
  EXPECT_EQ(WorkerProbe::inbox(*worker).take()->control.generation, 5) << "the control behind the cancel still waits";
}

}  // namespace
}  // namespace voice
