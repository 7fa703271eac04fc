// Runs the test scenarios of tests/godot/project/ in headless Godot 3
// (godot3-server) against the real worker, the synthetic model and the virtual
// microphone, and reads back what the VoiceWorker node's signals said.
#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "support/game_peer.h"
#include "support/temp_dir.h"
#include "support/virtual_microphone.h"

namespace voice::godot_tests {

using testing::ChildProcess;
using testing::Json;

// One line of a scenario's event log: a signal of the node with its arguments,
// or a mark that the scenario left (what it was about to do or just did).
struct Event {
  double ms = 0.0;  // since Godot's engine started
  long frame = 0;   // Godot's idle frame: what one frame's processing did shares it
  std::string signal;
  std::string mark;
  Json args;
};

class EventLog {
 public:
  static EventLog read(const std::string& path);

  const std::vector<Event>& all() const { return events_; }
  // Position of the first mark `name`; size() when the scenario left none.
  std::size_t mark(const std::string& name) const;
  bool has_mark(const std::string& name) const { return mark(name) < events_.size(); }
  std::vector<Event> signals(const std::string& name, std::size_t from = 0, std::size_t to = SIZE_MAX) const;
  // status_changed as (state, message), in order.
  std::vector<std::pair<std::string, std::string>> statuses(std::size_t from = 0, std::size_t to = SIZE_MAX) const;
  std::vector<std::string> command_words(std::size_t from = 0) const;
  // Every event on a line of its own, for failure messages.
  std::string transcript() const;

 private:
  std::vector<Event> events_;
};

struct GodotRun {
  std::optional<int> exit_status;  // nothing when the test had to kill Godot
  EventLog events;
  std::set<pid_t> workers;      // processes seen below Godot running the worker's program (its model check too)
  std::set<pid_t> descendants;  // every process seen below Godot: workers, the shells that start them, players
  double seconds = 0.0;
  std::string output;  // what Godot wrote to standard output and error
};

// Called every 50 ms while Godot runs, with its events and the workers seen so
// far; it may signal Godot or a worker.
using Watch = std::function<void(const EventLog&, ChildProcess& godot, const std::set<pid_t>& workers)>;

// A test's world: the virtual microphone, the synthetic model, rendered speech
// and a project made of the demo (clients/godot/demo/), the addon from
// clients/godot/addons/ with the worker linked into its bin/ folder (where the
// node looks by default) and the scenarios of tests/godot/project/.
class GodotScene {
 public:
  GodotScene();

  // Runs `scenario` until Godot ends, killing it after `timeout` seconds.
  GodotRun run(const std::string& scenario, double timeout, const Watch& watch = {});

  // Speech the scenarios play, by name: "fire" (огонь), "water_lightning"
  // (вода молния), "lightning_water" (молния, 1.2 s, вода).
  static std::vector<std::pair<std::string, std::string>> speech_scripts();

 private:
  std::unique_ptr<testing::VirtualMicrophone> mic_;
  testing::TempDir root_{"godot-test"};
  std::string project_;
  std::string data_;
  std::string worker_;  // links to the worker and the model under awkward names
  std::string model_;
  std::string crashing_worker_;  // the worker with --test-fault segv
  int runs_ = 0;
};

// The path of godot3-server, or empty when it is not installed.
std::string godot_program();

// What a running worker was started with, from its command line.
struct WorkerCommandLine {
  int client_port = 0;
  std::string session;
  long parent_pid = 0;
};
std::optional<WorkerCommandLine> worker_command_line(pid_t worker);

// Sends `bytes` to 127.0.0.1:`port` from a fresh socket, that is from a port
// that no worker owns.
void send_from_elsewhere(int port, const std::string& bytes);

// Whether a process has ended: gone, or a zombie that nobody reaped yet.
bool process_ended(pid_t pid);
// Waits up to `timeout` seconds for every process in `pids` to end.
bool all_ended(const std::set<pid_t>& pids, double timeout);

}  // namespace voice::godot_tests
