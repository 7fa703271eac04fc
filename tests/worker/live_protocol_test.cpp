// The live worker as a real process, with a GamePeer as its game. The worker
// runs in an audio environment without a microphone: every open fails.
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>

#include <algorithm>
#include <fstream>
#include <iostream>
#include <thread>

#include "live_test_support.h"
#include "support/no_microphone.h"

namespace voice::live {
namespace {

class LiveWorker : public ::testing::Test {
 protected:
  void SetUp() override { model = synthetic_model(dir.path()); }

  testing::WorkerLaunch launch() const {
    testing::WorkerLaunch out = with_model(model);
    out.env = no_microphone.env();
    return out;
  }
  bool start_ready() { return start_ready_worker(peer, model, launch()); }
  // For a worker started without the peer: a cache folder of this test's own.
  std::vector<std::string> own_cache() const { return {"XDG_CACHE_HOME=" + dir.path() + "/cache"}; }

  // Sends `msg` and then a control of generation `marker` (ptt mode, so no
  // microphone is involved); true when the marker's status arrives, i.e. the
  // worker read both and `msg` did not raise the generation past the marker.
  bool still_at_marker_after(const std::function<void()>& send_msg, int marker) {
    send_msg();
    peer.send(peer.control(marker, true, "ptt"));
    return peer
        .wait_status([&](const Json& j) { return j["generation"] == marker && j["message"] == "Удерживайте клавишу речи"; },
                     2.0)
        .has_value();
  }

  TempDir dir;
  testing::NoMicrophone no_microphone;
  std::string model;
  GamePeer peer;
};

TEST_F(LiveWorker, ReportsItsStartUpInOrder) {
  peer.start(testing::worker_program(), launch());
  auto first = peer.next(testing::start_up_allowance() / 2);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->bytes,
            R"({"type": "status", "state": "loading", "message": "Загрузка распознавания", "level": 0.0, )"
            R"("devices": [], "last_text": "", "last_reason": "", "session": "test-session", "generation": 0})");
  ASSERT_TRUE(peer.wait_status([](const Json& j) { return is_status(j, "disabled"); }, testing::start_up_allowance()));

  std::vector<std::string> messages;
  for (const Received& r : peer.log())
    if (messages.empty() || messages.back() != r.json["message"]) messages.push_back(r.json["message"]);
  EXPECT_EQ(messages, (std::vector<std::string>{"Загрузка распознавания", "Загрузка библиотек распознавания",
                                                testing::tested_system_words().checking_devices, "Микрофон выключен"}));
  for (const Received& r : peer.log()) EXPECT_EQ(r.json["type"], "status");
}

// A model in folders whose names hold Cyrillic letters and spaces, as a
// player's own folders do: the start-up, the model's proof included, reads it.
TEST_F(LiveWorker, StartsOnAModelUnderACyrillicPathWithSpaces) {
  const std::filesystem::path folder = std::filesystem::path(dir.path()) / "Папка игрока" / "малая модель";
  std::filesystem::create_directories(folder.parent_path());
  std::filesystem::rename(model, folder);
  model = folder.string();
  EXPECT_TRUE(start_ready());
}

TEST_F(LiveWorker, DropsWhatIsNotForIt) {
  ASSERT_TRUE(start_ready());
  const Json raise = peer.control(1000, true, "ptt");
  Json other_session = raise;
  other_session["session"] = "another";
  std::string padded = raise.dump();
  padded.insert(padded.size() - 1, ", \"pad\": \"" + std::string(20000, 'x') + "\"");
  std::string bad_utf8 = raise.dump();
  bad_utf8.insert(bad_utf8.size() - 1, ", \"pad\": \"\xff\xfe\"");

  struct Case {
    const char* name;
    std::function<void()> send;
  };
  const Case cases[] = {
      {"another session", [&] { peer.send(other_session); }},
      {"another source port", [&] { peer.send_from_other_port(raise); }},
      {"a JSON array", [&] { peer.send(Json::array({raise})); }},
      {"invalid UTF-8", [&] { peer.send_raw(bad_utf8); }},
      {"20000 bytes", [&] { peer.send_raw(padded); }},
      {"generation 999.5", [&] { Json c = raise; c["generation"] = 999.5; peer.send(c); }},
      {"generation \"999\"", [&] { Json c = raise; c["generation"] = "999"; peer.send(c); }},
  };
  int marker = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(still_at_marker_after(c.send, ++marker));
  }
  // Sanity: the same control from the right socket is taken.
  EXPECT_FALSE(still_at_marker_after([&] { peer.send(raise); }, ++marker));
}

TEST_F(LiveWorker, TakesAWholeRealGeneration) {
  ASSERT_TRUE(start_ready());
  Json c = peer.control(0, true, "ptt");
  c["generation"] = 3.0;
  peer.send(c);
  EXPECT_TRUE(peer.wait_status([](const Json& j) { return j["generation"] == 3; }, 2.0));
}

TEST_F(LiveWorker, AFailedOpenIsRetriedOnlyAfterABoundary) {
  ASSERT_TRUE(start_ready());
  peer.send(peer.control(1, true));
  ASSERT_TRUE(peer.wait_status([](const Json& j) { return is_status(j, "opening"); }, 2.0));
  auto failed = peer.wait_status([](const Json& j) { return j["state"] != "opening"; }, 5.0);
  ASSERT_TRUE(failed);
  EXPECT_TRUE(is_status(failed->json, "error", "Микрофон недоступен: Микрофон не найден")) << failed->bytes;

  peer.send(peer.control(1, true));
  EXPECT_FALSE(peer.wait_status([](const Json& j) { return j["state"] != "error"; }, 0.6));

  peer.send(peer.control(2, true));
  EXPECT_TRUE(peer.wait_status([](const Json& j) { return is_status(j, "opening"); }, 2.0));
  EXPECT_TRUE(peer.wait_status([](const Json& j) { return is_status(j, "error") && j["generation"] == 2; }, 5.0));
}

TEST_F(LiveWorker, PushToTalkMessages) {
  ASSERT_TRUE(start_ready());
  peer.send(peer.control(1, true, "ptt", false));
  EXPECT_TRUE(peer.wait_status([](const Json& j) { return is_status(j, "disabled", "Удерживайте клавишу речи"); }, 2.0));
  peer.send(peer.control(1, true, "ptt", true));
  EXPECT_TRUE(peer.wait_status([](const Json& j) { return is_status(j, "opening"); }, 2.0));
  EXPECT_TRUE(peer.wait_status([](const Json& j) { return is_status(j, "error"); }, 5.0));
  peer.send(peer.control(1, true, "ptt", false));
  EXPECT_TRUE(peer.wait_status([](const Json& j) { return is_status(j, "disabled", "Удерживайте клавишу речи"); }, 2.0));
  peer.send(peer.control(1, false, "ptt", false));
  EXPECT_TRUE(peer.wait_status([](const Json& j) { return is_status(j, "disabled", "Микрофон выключен"); }, 2.0));
}

// The watchdog counts from the last accepted control: a lower generation does
// not count, a control with a bad device does.
TEST_F(LiveWorker, WatchdogDisablesASilentGame) {
  ASSERT_TRUE(start_ready());
  const std::string lost = "Связь с игрой потеряна — микрофон выключен";
  auto lost_status = [&](const Json& j) { return is_status(j, "disabled", lost); };

  peer.send(peer.control(5, true));
  const double enabled_at = monotonic_seconds();
  ASSERT_TRUE(peer.wait_status([](const Json& j) { return is_status(j, "error"); }, 5.0));
  std::this_thread::sleep_until(std::chrono::steady_clock::now() + std::chrono::milliseconds(1000));
  peer.send(peer.control(4, true));
  auto fired = peer.wait_status(lost_status, 3.0);
  ASSERT_TRUE(fired);
  EXPECT_GT(fired->at - enabled_at, 2.0);
  EXPECT_LT(fired->at - enabled_at, 2.6);

  peer.send(peer.control(5, true));  // the same generation opens again
  EXPECT_TRUE(peer.wait_status([](const Json& j) { return is_status(j, "opening"); }, 2.0));
  const double again_at = monotonic_seconds();
  ASSERT_TRUE(peer.wait_status([](const Json& j) { return is_status(j, "error"); }, 5.0));
  std::this_thread::sleep_until(std::chrono::steady_clock::now() + std::chrono::milliseconds(1200));
  Json stamp = peer.control(5, true);
  stamp["device"] = "2";
  peer.send(stamp);
  const double stamped_at = monotonic_seconds();
  fired = peer.wait_status(lost_status, 4.0);
  ASSERT_TRUE(fired);
  EXPECT_GT(fired->at - stamped_at, 2.0);
  EXPECT_LT(fired->at - stamped_at, 2.6);
  EXPECT_GT(fired->at - again_at, 3.0);
  EXPECT_EQ(fired->json["generation"], 5);
}

// Stops the worker, sends `datagrams` so that its next pass finds them all
// waiting, and continues it; returns when it did so. The stop lasts longer
// than a heartbeat, so that pass sends a status too. The stop comes well after
// a heartbeat, never just after one: a worker stopped between sending its
// status and noting the time would count the stop as time since that status.
double stopped_while_sent(GamePeer& peer, const std::vector<Json>& datagrams) {
  peer.wait_status([](const Json&) { return true; }, 1.0);
  std::this_thread::sleep_for(std::chrono::milliseconds(40));
  peer.worker().signal(SIGSTOP);
  peer.drain();
  for (const Json& datagram : datagrams) peer.send(datagram);
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  const double continued = monotonic_seconds();
  peer.worker().signal(SIGCONT);
  return continued;
}

std::size_t statuses_since(const GamePeer& peer, double since) {
  return std::count_if(peer.log().begin(), peer.log().end(),
                       [&](const Received& r) { return r.at >= since && r.json.value("type", "") == "status"; });
}

constexpr std::size_t REFRESHES = 20;

TEST_F(LiveWorker, ShutdownFinishesThePassAndExits) {
  ASSERT_TRUE(start_ready());
  // Stopped, the worker finds both datagrams waiting in one pass: the control
  // behind the shutdown is still applied, and the heartbeat of that pass (due
  // after the stop) shows its generation.
  stopped_while_sent(peer, {peer.message("shutdown"), peer.control(7, false, "ptt")});
  EXPECT_EQ(peer.worker().wait_exit(3.0), 0);
  peer.drain();
  ASSERT_FALSE(peer.log().empty());
  EXPECT_EQ(peer.log().back().json["type"], "status");
  EXPECT_EQ(peer.log().back().json["generation"], 7) << peer.log().back().bytes;
}

bool lists(const Json& status, const std::string& name) {
  const Json& devices = status["devices"];
  return std::any_of(devices.begin(), devices.end(), [&](const Json& device) { return device["name"] == name; });
}

// Every refresh of the worker's own session lists the devices anew and is
// answered with a status; another session's change nothing and get none.
TEST_F(LiveWorker, RefreshListsTheDevicesAnewForItsOwnSessionOnly) {
  ASSERT_TRUE(start_ready());
  no_microphone.plug_in_silent_device("headset");

  Json other = peer.message("refresh_devices");
  other["session"] = "another";
  double continued = stopped_while_sent(peer, std::vector<Json>(REFRESHES, other));
  while (monotonic_seconds() - continued < 0.25) peer.next(0.02);
  EXPECT_LE(statuses_since(peer, continued), 4u) << "another session's refreshes get no status";
  for (const Received& r : peer.log()) {
    if (r.at < continued) continue;
    EXPECT_FALSE(lists(r.json, "headset")) << r.bytes;
  }

  continued = stopped_while_sent(peer, std::vector<Json>(REFRESHES, peer.message("refresh_devices")));
  while (statuses_since(peer, continued) < REFRESHES && monotonic_seconds() - continued < 5.0) peer.next(0.02);
  EXPECT_GE(statuses_since(peer, continued), REFRESHES);
  for (const Received& r : peer.log()) {
    if (r.at < continued) continue;
    EXPECT_TRUE(is_status(r.json, "disabled", "Микрофон выключен")) << r.bytes;
    EXPECT_TRUE(lists(r.json, "headset")) << r.bytes;
  }
}

// An idle worker still reports its status ten times a second.
TEST_F(LiveWorker, HeartbeatEveryTenthOfASecond) {
  ASSERT_TRUE(start_ready());
  peer.drain();
  const double from = monotonic_seconds();
  while (monotonic_seconds() - from < 2.0) peer.next(0.02);
  std::vector<double> gaps;
  double previous = 0.0;
  for (const Received& r : peer.log()) {
    if (r.at < from || r.json.value("type", "") != "status") continue;
    if (previous > 0.0) gaps.push_back(r.at - previous);
    previous = r.at;
  }
  ASSERT_GE(gaps.size(), 5u) << "statuses in 2 s: " << gaps.size() + 1;
  std::sort(gaps.begin(), gaps.end());
  const double median = gaps[gaps.size() / 2];
  EXPECT_GT(median, 0.08);
  EXPECT_LT(median, 0.13);
}

TEST_F(LiveWorker, EndsWithItsOwner) {
  ASSERT_TRUE(start_ready());
  peer.owner().signal(SIGKILL);
  const double killed_at = monotonic_seconds();
  peer.owner().wait_exit(1.0);
  EXPECT_EQ(peer.worker().wait_exit(1.0), 0);
  const double delay = monotonic_seconds() - killed_at;
  std::cout << "owner killed while idle: exit after " << delay * 1000.0 << " ms\n";
  EXPECT_LT(delay, 0.15);
}

TEST_F(LiveWorker, EndsWhenItsParentGoes) {
  // The worker's parent is a shell that leaves; this process adopts the orphan.
  ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  const std::string pid_file = dir.path() + "/worker.pid";
  const std::string go_file = dir.path() + "/go";
  testing::ChildProcess shell({"/bin/sh", "-c",
                               "\"$@\" & echo $! > " + pid_file + "; while [ ! -e " + go_file +
                                   " ]; do sleep 0.02; done",
                               "sh",
                               testing::worker_program(), "--client-port", std::to_string(peer.port()),
                               "--session", "test-session", "--parent-pid", std::to_string(::getpid()), "--model",
                               model},
                              own_cache());
  ASSERT_TRUE(peer.wait_status([](const Json& j) { return is_status(j, "disabled"); }, 10.0));
  std::ofstream(go_file).close();
  ASSERT_EQ(shell.wait_exit(5.0), 0);
  const double parent_gone_at = monotonic_seconds();
  std::ifstream in(pid_file);
  pid_t worker = 0;
  in >> worker;
  ASSERT_GT(worker, 0);
  int status = -1;
  pid_t done = 0;
  while (done == 0 && monotonic_seconds() - parent_gone_at < 2.0) {
    done = ::waitpid(worker, &status, WNOHANG);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ASSERT_EQ(done, worker);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_LT(monotonic_seconds() - parent_gone_at, 0.3);
}

TEST_F(LiveWorker, RefusesToStartOrphaned) {
  // In a new PID namespace the shell is process 1, so the worker's parent id is 1.
  const std::string status_file = dir.path() + "/status";
  testing::ChildProcess ns({"/usr/bin/unshare", "--pid", "--fork", "/bin/sh", "-c",
                            "\"$@\"; echo $? > " + status_file, "sh", testing::worker_program(), "--client-port",
                            std::to_string(peer.port()), "--session", "test-session", "--parent-pid",
                            std::to_string(::getpid()), "--model", model});
  ASSERT_EQ(ns.wait_exit(10.0), 0);
  std::ifstream in(status_file);
  int status = -1;
  in >> status;
  EXPECT_EQ(status, 3);
  EXPECT_FALSE(peer.next(0.2)) << "nothing is sent";
}

TEST_F(LiveWorker, RunsOnWithNobodyListening) {
  std::uint16_t closed_port;
  {
    GamePeer gone;
    closed_port = gone.port();
  }
  testing::ChildProcess worker({testing::worker_program(), "--client-port", std::to_string(closed_port), "--session",
                                "s", "--parent-pid", std::to_string(::getpid()), "--model", model},
                               own_cache());
  EXPECT_FALSE(worker.wait_exit(1.5));
  worker.signal(SIGTERM);
  EXPECT_EQ(worker.wait_exit(2.0), 0);
}

TEST(LiveWorkerStartUp, AMissingModelBroadcastsTheErrorForFiveSeconds) {
  GamePeer peer;
  peer.start(testing::worker_program(), with_model("/nonexistent/model"));
  auto error = peer.wait_status([](const Json& j) { return is_status(j, "error"); }, 5.0);
  ASSERT_TRUE(error);
  const std::string prefix = "Не удалось загрузить модель распознавания: ";
  EXPECT_EQ(error->json["message"].get<std::string>().rfind(prefix, 0), 0u) << error->bytes;
  std::optional<int> code;
  while (!(code = peer.worker().wait_exit(0.0)) && monotonic_seconds() - error->at < 8.0) peer.next(0.02);
  const double ended = monotonic_seconds();
  EXPECT_EQ(code, 2);

  std::vector<std::string> messages;
  double last_error = 0;
  double gap = 0;
  for (const Received& r : peer.log()) {
    if (messages.empty() || messages.back() != r.json["message"]) messages.push_back(r.json["message"]);
    if (r.json["state"] == "error") {
      if (last_error > 0) gap = std::max(gap, r.at - last_error);
      last_error = r.at;
    }
  }
  ASSERT_EQ(messages.size(), 3u);
  EXPECT_EQ(messages[0], "Загрузка распознавания");
  EXPECT_EQ(messages[1], "Загрузка библиотек распознавания");
  EXPECT_GE(ended - error->at, 4.9);
  EXPECT_LT(ended - error->at, 5.8);
  EXPECT_LT(gap, 0.3);
}

}  // namespace
}  // namespace voice::live
