// A live worker that hears a private virtual microphone: the synthetic model,
// the PulseAudio server and the worker's start-up, up to a warm microphone.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "live_test_support.h"
#include "support/virtual_microphone.h"

namespace voice::live {

inline const std::string AUDIO_LOST = "Пропуск звука — повторите команду";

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

  // Keeps the game's side going while `until` is false: reads datagrams and
  // repeats `control` every second so the watchdog stays quiet.
  void converse(const Json& control, const std::function<bool()>& until, double timeout) {
    const double deadline = monotonic_seconds() + timeout;
    double last_sent = monotonic_seconds();
    while (!until() && monotonic_seconds() < deadline) {
      peer.next(0.02);
      if (monotonic_seconds() - last_sent > 1.0) {
        peer.send(control);
        last_sent = monotonic_seconds();
      }
    }
  }

  std::vector<Received> commands() const {
    std::vector<Received> out;
    for (const Received& r : peer.log())
      if (r.json.value("type", "") == "command") out.push_back(r);
    return out;
  }
  // What the worker said while the words played, for a failure message: each
  // change of status message and every recognition with its text, in order,
  // with the seconds since `from`. Starts with a plain notice when the worker
  // lost audio (it was starved, not deaf).
  std::string transcript(double from) const {
    std::ostringstream out;
    for (const Received& r : peer.log())
      if (r.at >= from && r.json.value("message", "") == AUDIO_LOST) {
        out << "AUDIO WAS LOST: the worker reported \"" << AUDIO_LOST << "\" at " << r.at - from
            << " s; the machine starved it of time\n";
        break;
      }
    std::string message;
    for (const Received& r : peer.log()) {
      const std::string type = r.json.value("type", "");
      if (type == "status" && r.json.value("message", "") != message) {
        message = r.json.value("message", "");
        out << r.at - from << " s status: " << message << "\n";
      } else if (type == "recognition") {
        out << r.at - from << " s recognition: " << r.json.value("text", "") << " accepted "
            << r.json.value("accepted", false) << "\n";
      }
    }
    return out.str();
  }
  std::vector<std::string> command_words() const {
    std::vector<std::string> out;
    for (const Received& r : commands()) out.push_back(r.json["word"]);
    return out;
  }

  GamePeer peer;  // last, so the worker ends before its microphone
};

}  // namespace voice::live
