// Shared pieces of the real-process tests of the live worker.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "support/game_peer.h"

namespace voice::live {

using testing::GamePeer;
using testing::Json;
using testing::Received;
using testing::monotonic_seconds;

inline std::string build_path(const std::string& name) { return std::string(VOICE_WORKER_BUILD_DIR) + "/" + name; }

// A fresh temporary directory, removed with its contents when the object goes.
class TempDir {
 public:
  TempDir() {
    char pattern[] = "/tmp/live-test-XXXXXX";
    path_ = ::mkdtemp(pattern);
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

inline int run_command(const std::string& command) { return std::system(command.c_str()); }

// The synthetic model written by build/synthetic-speech into `dir`/model.
inline std::string synthetic_model(const std::string& dir, bool follow_partials = false) {
  std::string model = dir + "/model";
  std::string command = build_path("synthetic-speech") + " model " + model + (follow_partials ? " --follow-partials" : "");
  EXPECT_EQ(run_command(command), 0) << command;
  return model;
}

inline testing::WorkerLaunch with_model(const std::string& model) {
  testing::WorkerLaunch launch;
  launch.model = model;
  return launch;
}

inline bool is_status(const Json& j, const std::string& state, const std::string& message = "") {
  return j.is_object() && j.value("type", "") == "status" && j.value("state", "") == state &&
         (message.empty() || j.value("message", "") == message);
}

// Starts the worker on `model` and waits until its start-up is done; false
// when it did not end "disabled" within 10 s.
inline bool start_ready_worker(GamePeer& peer, const std::string& model, testing::WorkerLaunch launch = {}) {
  launch.model = model;
  peer.start(testing::worker_program(), launch);
  return peer.wait_status([](const Json& j) { return is_status(j, "disabled", "Микрофон выключен"); }, 10.0)
      .has_value();
}

}  // namespace voice::live
