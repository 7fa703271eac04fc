// The guardian against real hangs: a frozen PulseAudio server blocks the
// microphone's open inside PortAudio, and a named pipe in place of the
// model's am/final.mdl blocks libvosk's model load until the test writes it.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <iostream>
#include <thread>

#include "hanging_microphone.h"
#include "live_test_support.h"
#include "support/virtual_microphone.h"

namespace voice::live {
namespace {

using testing::VirtualMicrophone;

const char* const SLOW_OPEN = "Микрофон не отвечает — разблокируйте Mac и проверьте разрешение macOS";
const char* const SLOW_START = "Загрузка распознавания задерживается — проверяем аудиосистему macOS";

// Reads datagrams for `seconds`, calling `each` every 20 ms or so.
void listen(GamePeer& peer, double seconds, const std::function<void(double elapsed)>& each = {}) {
  const double start = monotonic_seconds();
  while (monotonic_seconds() - start < seconds) {
    peer.next(0.02);
    if (each) each(monotonic_seconds() - start);
  }
}

// Largest gap between consecutive statuses received in [from, to].
double largest_status_gap(const GamePeer& peer, double from, double to) {
  double previous = from, gap = 0.0;
  for (const Received& r : peer.log()) {
    if (r.json["type"] != "status" || r.at < from || r.at > to) continue;
    gap = std::max(gap, r.at - previous);
    previous = r.at;
  }
  return std::max(gap, to - previous);
}

// The ways in which the game or the system end a worker, each of which ends
// one that is stuck in a blocking call at once.
struct WayToEnd {
  const char* name;
  std::function<void(GamePeer&)> end;
};

// How soon a worker whose load or open hangs ends: at its next tick, 0.1 s
// (the heartbeat tests pin the tick), with room for a busy machine, where 0.15 s
// was once missed by 3 ms. A worker that waited for the hang would not end at all.
constexpr double NEXT_TICK_SECONDS = 0.4;

const std::vector<WayToEnd>& ways_to_end() {
  static const std::vector<WayToEnd> ways = {
      {"shutdown", [](GamePeer& peer) { peer.send(peer.message("shutdown")); }},
      {"SIGTERM", [](GamePeer& peer) { peer.worker().signal(SIGTERM); }},
      {"owner killed", [](GamePeer& peer) {
         peer.owner().signal(SIGKILL);
         peer.owner().wait_exit(1.0);  // reaped, as the game's own parent would
       }},
  };
  return ways;
}

class HangingOpen : public HangingMicrophoneTest {};

TEST_F(HangingOpen, KeepsTheGameInformedAndOpensWhenReleased) {
  GamePeer peer;
  start(peer);
  const Json enable = peer.control(5, true);
  hang_open(peer, enable);
  const double began = monotonic_seconds();
  double last_repeat = began;
  bool refreshed = false;
  listen(peer, 6.0, [&](double elapsed) {
    if (monotonic_seconds() - last_repeat > 1.0) {  // the game repeats its wish: no cancel
      peer.send(enable);
      last_repeat = monotonic_seconds();
    }
    if (!refreshed && elapsed > 2.0) {  // deferred by the guardian: no effect on the open
      peer.send(peer.message("refresh_devices"));
      refreshed = true;
    }
  });
  mic.thaw();
  auto ready = peer.wait_status([](const Json& j) { return j["state"] != "waiting_permission"; }, 5.0);
  ASSERT_TRUE(ready);
  EXPECT_TRUE(is_status(ready->json, "ready", "Слушаю")) << ready->bytes;

  const double thawed = began + 6.0;
  EXPECT_LT(largest_status_gap(peer, began, thawed), 0.3);
  for (const Received& r : peer.log()) {
    if (r.json["type"] != "status" || r.at < began || r.at > thawed) continue;
    if (r.at - began < 4.9) {
      EXPECT_EQ(r.json["state"], "opening") << r.at - began;
    } else if (r.at - began > 5.2) {
      EXPECT_TRUE(is_status(r.json, "waiting_permission", SLOW_OPEN)) << r.at - began;
    }
  }
}

TEST_F(HangingOpen, ControlsDuringTheHangAreDeferredAndMayCancel) {
  GamePeer peer;
  start(peer);
  auto settle = [&](const std::function<bool(const Json&)>& accept) {
    return peer.wait_status(accept, 5.0).has_value();
  };
  auto saw_ready = [&](double since) {
    for (const Received& r : peer.log())
      if (r.at >= since && r.json["type"] == "status" && r.json["state"] == "ready") return true;
    return false;
  };

  {
    SCOPED_TRACE("a disabling control cancels the open");
    const double since = monotonic_seconds();
    hang_open(peer, peer.control(5, true));
    peer.send(peer.control(5, false));
    listen(peer, 0.3);
    mic.thaw();
    EXPECT_TRUE(settle([](const Json& j) { return is_status(j, "disabled", "Микрофон выключен"); }));
    listen(peer, 0.3);
    EXPECT_FALSE(saw_ready(since));
    EXPECT_EQ(peer.log().back().json["state"], "disabled");
  }
  {
    SCOPED_TRACE("releasing push-to-talk cancels the open");
    peer.send(peer.control(5, true, "ptt", false));
    ASSERT_TRUE(settle([](const Json& j) { return is_status(j, "disabled", "Удерживайте клавишу речи"); }));
    const double since = monotonic_seconds();
    hang_open(peer, peer.control(5, true, "ptt", true));
    peer.send(peer.control(5, true, "ptt", false));
    listen(peer, 0.3);
    mic.thaw();
    EXPECT_TRUE(settle([](const Json& j) { return is_status(j, "disabled", "Удерживайте клавишу речи"); }));
    EXPECT_FALSE(saw_ready(since));
  }
  {
    SCOPED_TRACE("an open that the game forgets is cancelled by the watchdog");
    // On a chosen device in push-to-talk: the watchdog's disabling keeps the
    // game's generation, and no stream is left recording.
    int device = -1;
    for (const Json& d : peer.log().back().json["devices"])
      if (d["name"] == "default") device = d["id"];
    ASSERT_GE(device, 0) << peer.log().back().bytes;
    const double since = monotonic_seconds();
    hang_open(peer, peer.control(5, true, "ptt", true, device));
    listen(peer, 2.4);
    mic.thaw();
    auto disabled = peer.wait_status([](const Json& j) { return is_status(j, "disabled", "Микрофон выключен"); }, 5.0);
    ASSERT_TRUE(disabled);
    EXPECT_EQ(disabled->json["generation"], 5);
    listen(peer, 0.3);
    EXPECT_FALSE(saw_ready(since));
    for (const Received& r : peer.log())
      if (r.at >= since) {
        EXPECT_NE(r.json["message"], "Связь с игрой потеряна — микрофон выключен");
        EXPECT_EQ(r.json["generation"], 5) << r.bytes;
      }
    EXPECT_TRUE(mic.recording_streams().empty());
  }
  {
    SCOPED_TRACE("a newer generation cancels and reopens; lower ones are skipped");
    hang_open(peer, peer.control(5, true));
    peer.send(peer.control(7, true));
    peer.send(peer.control(6, true));
    peer.send(peer.control(4, false));
    listen(peer, 0.3);
    mic.thaw();
    EXPECT_TRUE(settle([](const Json& j) { return is_status(j, "ready") && j["generation"] == 7; }));
    for (const Received& r : peer.log()) EXPECT_NE(r.json["generation"], 6);
  }
}

// Shutdown, a stop signal and the owner's death all end a hanging worker at once.
TEST_F(HangingOpen, EndsAtOnce) {
  for (const WayToEnd& way : ways_to_end()) {
    SCOPED_TRACE(way.name);
    GamePeer peer;
    start(peer);
    hang_open(peer, peer.control(1, true));
    listen(peer, 0.3);
    const double asked = monotonic_seconds();
    way.end(peer);
    EXPECT_EQ(peer.worker().wait_exit(1.0), 0);
    const double delay = monotonic_seconds() - asked;
    EXPECT_LT(delay, NEXT_TICK_SECONDS);
    std::cout << way.name << " during a hanging open: exit after " << delay * 1000.0 << " ms\n";
    mic.thaw();
  }
}

class SlowModelLoad : public ::testing::Test {
 protected:
  void SetUp() override {
    model = synthetic_model(dir.path());
    mdl = model + "/am/final.mdl";
    std::filesystem::rename(mdl, dir.path() + "/final.mdl");
    ASSERT_EQ(::mkfifo(mdl.c_str(), 0600), 0);
  }
  void TearDown() override {
    // Release any reader still blocked on the pipe (a model check in a child
    // of the worker outlives it otherwise).
    for (int i = 0; i < 20; ++i) {
      if (feed_model("")) i = 0;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  // Writes `bytes` into the pipe that the loader waits on; false when nobody reads.
  bool feed_model(const std::string& bytes) {
    int fd = ::open(mdl.c_str(), O_WRONLY | O_NONBLOCK);
    if (fd < 0) return false;
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    std::size_t done = 0;
    while (done < bytes.size()) {
      ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    ::close(fd);
    return done == bytes.size();
  }

  TempDir dir;
  std::string model;
  std::string mdl;
  GamePeer peer;
};

TEST_F(SlowModelLoad, NoticeAfterEightSecondsThenAFailureBroadcast) {
  peer.start(testing::worker_program(), with_model(model));
  auto loading = peer.wait_status([](const Json& j) { return j["message"] == "Загрузка библиотек распознавания"; }, 5.0);
  ASSERT_TRUE(loading);
  const double began = loading->at;
  listen(peer, 9.0);
  ASSERT_TRUE(feed_model("garbage")) << "the loader is waiting on the pipe";
  auto error = peer.wait_status([](const Json& j) { return j["state"] == "error"; }, 3.0);
  ASSERT_TRUE(error);
  std::optional<int> code;
  while (!(code = peer.worker().wait_exit(0.0)) && monotonic_seconds() - error->at < 8.0) peer.next(0.02);
  EXPECT_EQ(code, 2);
  const double ended = monotonic_seconds();

  EXPECT_LT(largest_status_gap(peer, began, error->at), 0.3);
  for (const Received& r : peer.log()) {
    if (r.json["type"] != "status" || r.at < began) continue;
    const double t = r.at - began;
    if (r.at >= error->at) {
      EXPECT_EQ(r.json["state"], "error");
      EXPECT_EQ(r.json["message"], error->json["message"]);
    } else if (t < 7.9) {
      EXPECT_TRUE(is_status(r.json, "loading", "Загрузка библиотек распознавания")) << t;
    } else if (t > 8.2) {
      EXPECT_TRUE(is_status(r.json, "loading", SLOW_START)) << t;
    }
  }
  EXPECT_GT(ended - error->at, 4.9);
}

// The load hangs in the model's proof, a process of its own: the worker ends
// at the next tick, and the proof follows it.
TEST_F(SlowModelLoad, EndsAtTheNextTickAndTakesTheProofAlong) {
  for (const WayToEnd& way : ways_to_end()) {
    SCOPED_TRACE(way.name);
    GamePeer peer;
    peer.start(testing::worker_program(), with_model(model));
    ASSERT_TRUE(
        peer.wait_status([](const Json& j) { return j["message"] == "Загрузка библиотек распознавания"; }, 5.0));
    listen(peer, 0.3);
    const std::vector<pid_t> proof = child_pids(peer.worker().pid());
    ASSERT_EQ(proof.size(), 1u) << "the proof waits on the pipe";
    const double asked = monotonic_seconds();
    way.end(peer);
    EXPECT_EQ(peer.worker().wait_exit(1.0), 0);
    const double delay = monotonic_seconds() - asked;
    EXPECT_LT(delay, NEXT_TICK_SECONDS);
    std::cout << way.name << " during the model load: exit after " << delay * 1000.0 << " ms\n";
    while (process_running(proof[0]) && monotonic_seconds() - asked < 2.0) listen(peer, 0.02);
    EXPECT_FALSE(process_running(proof[0])) << "the proof outlived its worker";
  }
}

TEST_F(SlowModelLoad, ASlowButGoodModelStillStarts) {
  peer.start(testing::worker_program(), with_model(model));
  ASSERT_TRUE(peer.wait_status([](const Json& j) { return j["message"] == "Загрузка библиотек распознавания"; }, 5.0));
  listen(peer, 0.5);
  std::ifstream real(dir.path() + "/final.mdl", std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(real)), std::istreambuf_iterator<char>());
  // The model may be read more than once (a check before the load); serve
  // every reader that comes.
  bool fed = false;
  const double deadline = monotonic_seconds() + 5.0;
  std::optional<Received> started;
  while (!started && monotonic_seconds() < deadline) {
    fed = feed_model(bytes) || fed;
    started = peer.wait_status([](const Json& j) { return is_status(j, "disabled", "Микрофон выключен"); }, 0.05);
  }
  EXPECT_TRUE(fed);
  EXPECT_TRUE(started);
}

}  // namespace
}  // namespace voice::live
