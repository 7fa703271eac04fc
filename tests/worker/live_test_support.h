// Shared pieces of the real-process tests of the live worker.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>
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

struct SpokenWord {
  std::string word;
  double start = 0.0;  // seconds from the first sample
  double end = 0.0;
};

struct SyntheticSpeech {
  std::vector<std::int16_t> samples;
  std::vector<SpokenWord> words;
};

// Renders `script` with build/synthetic-speech and reads back the samples and
// the truth (when each word starts and ends).
inline SyntheticSpeech render_speech(const std::string& dir, const std::string& script) {
  const std::string wav = dir + "/speech.wav";
  const std::string command = build_path("synthetic-speech") + " wav " + wav + " '" + script + "'";
  SyntheticSpeech speech;
  if (run_command(command) != 0) {
    ADD_FAILURE() << command;
    return speech;
  }
  std::ifstream in(wav, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  for (std::size_t at = 12; at + 8 <= bytes.size();) {
    std::uint32_t size;
    std::memcpy(&size, bytes.data() + at + 4, 4);
    if (bytes.compare(at, 4, "data") == 0) {
      speech.samples.resize(size / 2);
      std::memcpy(speech.samples.data(), bytes.data() + at + 8, speech.samples.size() * 2);
      break;
    }
    at += 8 + size + (size & 1);
  }
  std::ifstream truth(wav + ".truth.json");
  for (const Json& w : Json::parse(truth))
    speech.words.push_back({w["word"], w["start_ms"].get<double>() / 1000.0, w["end_ms"].get<double>() / 1000.0});
  return speech;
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

// A process's state letter and parent from /proc; state 0 once it is gone.
struct ProcessStat {
  char state = 0;
  int parent = 0;
};

inline ProcessStat process_stat(const std::string& pid) {
  std::ifstream in("/proc/" + pid + "/stat");
  const std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::size_t close = stat.rfind(')');
  ProcessStat found;
  if (close == std::string::npos || std::sscanf(stat.c_str() + close + 1, " %c %d", &found.state, &found.parent) != 2)
    return {};
  return found;
}

// True while `pid` runs: neither gone nor a zombie.
inline bool process_running(pid_t pid) {
  const char state = process_stat(std::to_string(pid)).state;
  return state != 0 && state != 'Z';
}

// The running processes whose parent is `parent`.
inline std::vector<pid_t> child_pids(pid_t parent) {
  std::vector<pid_t> children;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
    const std::string pid = entry.path().filename().string();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    const ProcessStat stat = process_stat(pid);
    if (stat.parent == parent && stat.state != 'Z') children.push_back(static_cast<pid_t>(std::stoi(pid)));
  }
  return children;
}

// Starts `program` (the worker, or a wrapper that runs it) on `model` and waits
// until its start-up is done; false when it did not end "disabled" in time.
inline bool start_ready_worker(GamePeer& peer, const std::string& model, testing::WorkerLaunch launch = {},
                               const std::string& program = testing::worker_program()) {
  launch.model = model;
  peer.start(program, launch);
  if (peer.wait_status([](const Json& j) { return is_status(j, "disabled", "Микрофон выключен"); },
                       testing::start_up_allowance())) {
    return true;
  }
  std::ifstream log(peer.worker_log());
  const std::string output((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
  ADD_FAILURE() << "the worker did not become ready within " << testing::start_up_allowance() << " s; last datagram: "
                << (peer.log().empty() ? std::string("none") : peer.log().back().bytes.substr(0, 400))
                << "\nits standard error:\n" << output;
  return false;
}

}  // namespace voice::live
