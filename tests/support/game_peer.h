// Plays the game for tests of the live worker: binds a UDP socket on
// 127.0.0.1, starts build/voice-worker as a child with that port, a session
// and the pid of a live owner process, reads the worker's real datagrams and
// sends controls from the same socket.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/windows_worker.h"
#include "tools/virtual_microphone/child_process.h"

namespace voice::testing {

using Json = nlohmann::json;

using tools::ChildProcess;
using tools::monotonic_seconds;

struct Received {
  double at = 0.0;  // monotonic_seconds() on arrival
  std::string bytes;
  Json json;
};

struct WorkerLaunch {
  std::string model;  // --model; the worker's default when empty
  std::string session = "test-session";
  std::optional<int> parent_pid;  // default: an owner process that the peer starts
  // NAME=VALUE for the worker only. Unless it names XDG_CACHE_HOME, the worker
  // caches in the peer's own folder, so that no remembered model proof passes
  // from one test to another.
  std::vector<std::string> env;
  std::vector<std::string> extra_args;
};

class GamePeer {
 public:
  GamePeer();
  ~GamePeer();
  GamePeer(const GamePeer&) = delete;
  GamePeer& operator=(const GamePeer&) = delete;

  std::uint16_t port() const { return port_; }
  const std::string& session() const { return session_; }

  void start(const std::string& program, const WorkerLaunch& launch = {});
  ChildProcess& worker() { return worker_; }
  ChildProcess& owner() { return owner_; }
  // Where the worker's standard output and error went.
  std::string worker_log() const;

  // The next datagram from the worker, or nothing after `timeout` seconds.
  std::optional<Received> next(double timeout);
  // Reads until a datagram satisfies `accept`; nothing after `timeout` seconds.
  std::optional<Received> wait_for(const std::function<bool(const Json&)>& accept, double timeout);
  std::optional<Received> wait_status(const std::function<bool(const Json&)>& accept, double timeout);
  // Every datagram received so far, in order.
  const std::vector<Received>& log() const { return log_; }
  void forget() { log_.clear(); }
  // Reads and drops what is waiting now.
  void drain();

  // A control with this peer's session; `device` null when absent.
  Json control(std::int64_t generation, bool enabled, const std::string& mode = "continuous", bool ptt = false,
               std::optional<int> device = std::nullopt) const;
  Json message(const std::string& type) const;
  // Sends from the peer's own socket to the worker (its port is learned from
  // its first datagram).
  void send(const Json& msg);
  void send_raw(const std::string& bytes);
  // Sends from another socket on 127.0.0.1, i.e. another source port.
  void send_from_other_port(const Json& msg);

  std::uint16_t worker_port() const { return worker_port_; }
  // For a worker that has not sent anything yet.
  void aim_at(std::uint16_t worker_port) { worker_port_ = worker_port; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::uint16_t worker_port_ = 0;
  std::string session_;
  std::string log_dir_;
  ChildProcess owner_;
  ChildProcess worker_;
  std::vector<Received> log_;
};

}  // namespace voice::testing
