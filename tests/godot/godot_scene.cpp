/*
 * Runs test scenarios in a headless Godot and collects what happened. A scene first lays out a
 * throwaway project, links to the worker and the model, and speech recordings. Each run then
 * writes a settings file, starts Godot and polls until it exits or times out, noting its
 * descendants from /proc on the way. The scenario's events come back through a log file with one
 * JSON object per line, which EventLog reads and filters. The /proc helpers tie this code to
 * Linux.
 */
#include "godot_scene.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "support/synthetic_fixture.h"
#include "tools/synthetic_speech/synthetic_speech.h"

namespace voice::godot_tests {
namespace {

namespace fs = std::filesystem;
using testing::monotonic_seconds;

// A file that cannot be opened reads as empty text; the /proc helpers and EventLog::read take that
// for a process that is gone or a log not yet begun.
std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The fields of /proc/PID/stat after the command name: state, then ppid.
std::optional<std::pair<char, pid_t>> state_and_parent(pid_t pid) {
  const std::string stat = read_text("/proc/" + std::to_string(pid) + "/stat");
  // The name stands in parentheses and may itself hold spaces or ")", so the last ")" is the one
  // that ends it: "7 (a) b) S 1" gives state S and parent 1.
  const std::size_t name_end = stat.rfind(')');
  if (name_end == std::string::npos) return std::nullopt;
  std::istringstream rest(stat.substr(name_end + 1));
  char state = 0;
  pid_t parent = 0;
  if (!(rest >> state >> parent)) return std::nullopt;
  return std::make_pair(state, parent);
}

// Every live process below `root`, with the program that it runs.
std::vector<std::pair<pid_t, fs::path>> descendants(pid_t root) {
  std::vector<std::pair<pid_t, pid_t>> parents;
  if (DIR* proc = ::opendir("/proc")) {
    while (dirent* entry = ::readdir(proc)) {
      const pid_t pid = static_cast<pid_t>(std::atoi(entry->d_name));
      // Entries such as "self" or "meminfo" are not numbers, and atoi turns them into 0.
      if (pid <= 0) continue;
      if (auto stat = state_and_parent(pid); stat && stat->first != 'Z') parents.emplace_back(pid, stat->second);
    }
    ::closedir(proc);
  }
  std::set<pid_t> below{root};
  // A child may be listed before its parent, so the sweep repeats until it adds nothing. With root
  // 10 and the pairs (30, 20) and (20, 10), the first sweep adds 20, the second 30, and the third
  // ends the loop.
  for (bool grew = true; grew;) {
    grew = false;
    for (auto [pid, parent] : parents)
      if (below.count(parent) && below.insert(pid).second) grew = true;
  }
  below.erase(root);
  std::vector<std::pair<pid_t, fs::path>> out;
  for (pid_t pid : below) {
    // A process may end between the two looks at /proc. It then stays in the list with an empty
    // path, and no exception is thrown.
    std::error_code gone;
    out.emplace_back(pid, fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", gone));
  }
  return out;
}

void copy_tree(const fs::path& from, const fs::path& to) {
  if (fs::is_directory(from)) fs::create_directories(to);
  fs::copy(from, to, fs::copy_options::recursive | fs::copy_options::overwrite_existing);
}

}  // namespace

std::string godot_program() {
  for (const char* candidate : {"/usr/bin/godot3-server", "/usr/games/godot3-server", "/usr/local/bin/godot3-server"})
    if (fs::exists(candidate)) return candidate;
  return "";
}

// The kernel separates the arguments with NUL bytes. Each option takes the argument after it as
// its value. A process that has ended, or one without a usable port, gives nullopt.
std::optional<WorkerCommandLine> worker_command_line(pid_t worker) {
  std::vector<std::string> argv;
  std::istringstream raw(read_text("/proc/" + std::to_string(worker) + "/cmdline"));
  for (std::string arg; std::getline(raw, arg, '\0');) argv.push_back(arg);
  WorkerCommandLine line;
  for (std::size_t i = 0; i + 1 < argv.size(); ++i) {
    if (argv[i] == "--client-port") line.client_port = std::atoi(argv[i + 1].c_str());
    if (argv[i] == "--session") line.session = argv[i + 1];
    if (argv[i] == "--parent-pid") line.parent_pid = std::atol(argv[i + 1].c_str());
  }
  if (line.client_port == 0) return std::nullopt;
  return line;
}

// The new socket gets a source port of its own, so the datagram does not come from the game's
// endpoint, even though it comes from the same loopback address.
void send_from_elsewhere(int port, const std::string& bytes) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(static_cast<std::uint16_t>(port));
  ::sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  ::close(fd);
}

bool process_ended(pid_t pid) {
  auto stat = state_and_parent(pid);
  // A zombie has finished running and only waits for its parent to collect it, so it counts as
  // ended.
  return !stat || stat->first == 'Z';
}

bool all_ended(const std::set<pid_t>& pids, double timeout) {
  const double deadline = monotonic_seconds() + timeout;
  while (true) {
    bool ended = true;
    // The processes are checked before the deadline, so even a timeout of 0 gets one full check.
    // An empty set has ended at once.
    for (pid_t pid : pids) ended = ended && process_ended(pid);
    if (ended) return true;
    if (monotonic_seconds() > deadline) return false;
    ::usleep(20000);
  }
}

EventLog EventLog::read(const std::string& path) {
  EventLog log;
  std::istringstream lines(read_text(path));
  for (std::string line; std::getline(lines, line);) {
    // The last argument turns exceptions off: bad text gives a discarded value, which is not an
    // object.
    Json entry = Json::parse(line, nullptr, false);
    if (!entry.is_object()) continue;  // a line cut short by a kill
    log.events_.push_back({entry.value("ms", 0.0), entry.value("frame", 0L), entry.value("signal", ""),
                           entry.value("mark", ""), entry.value("args", Json::array())});
  }
  return log;
}

// The first event with the mark wins. A missing mark gives the log's size, so a search that starts
// there finds nothing.
std::size_t EventLog::mark(const std::string& name) const {
  for (std::size_t i = 0; i < events_.size(); ++i)
    if (events_[i].mark == name) return i;
  return events_.size();
}

// The range takes in `from` but not `to`, and a `to` past the end is harmless.
std::vector<Event> EventLog::signals(const std::string& name, std::size_t from, std::size_t to) const {
  std::vector<Event> out;
  for (std::size_t i = from; i < events_.size() && i < to; ++i)
    if (events_[i].signal == name) out.push_back(events_[i]);
  return out;
}

std::vector<std::pair<std::string, std::string>> EventLog::statuses(std::size_t from, std::size_t to) const {
  std::vector<std::pair<std::string, std::string>> out;
  // Each status_changed must carry at least two arguments, both strings.
  for (const Event& e : signals("status_changed", from, to)) out.emplace_back(e.args[0], e.args[1]);
  return out;
}

std::vector<std::string> EventLog::command_words(std::size_t from) const {
  std::vector<std::string> out;
  for (const Event& e : signals("command", from)) out.push_back(e.args[0]);
  return out;
}

std::string EventLog::transcript() const {
  std::ostringstream out;
  for (const Event& e : events_) {
    // Level changes are left out to keep the transcript readable.
    if (e.signal == "level_changed") continue;
    out << static_cast<long>(e.ms) << " ms  " << (e.mark.empty() ? e.signal + " " + e.args.dump() : "-- " + e.mark)
        << "\n";
  }
  return out.str();
}

std::vector<std::pair<std::string, std::string>> GodotScene::speech_scripts() {
  return {{"fire", "огонь"}, {"water_lightning", "вода молния"}, {"lightning_water", "молния |1200 вода"}};
}

// The order of the copies matters: the test project comes last and may overwrite files of the demo
// or the addon.
GodotScene::GodotScene() : mic_(std::make_unique<testing::VirtualMicrophone>()) {
  const fs::path source = VOICE_WORKER_SOURCE_DIR;
  project_ = (root_.path() / "project").string();
  data_ = (root_.path() / "data").string();
  // The demo's files, its addons/ link left out: the addon comes from its source.
  fs::create_directories(project_);
  for (const fs::directory_entry& entry : fs::directory_iterator(source / "clients/godot/demo"))
    if (entry.path().filename() != "addons") copy_tree(entry.path(), fs::path(project_) / entry.path().filename());
  // The addon without its bin/, where a developer may keep a worker and a model.
  const fs::path addon = fs::path(project_) / "addons/voice_worker";
  // The bin folder is made here because the copy below skips it and the worker's link needs it.
  fs::create_directories(addon / "bin");
  for (const fs::directory_entry& entry : fs::directory_iterator(source / "clients/godot/addons/voice_worker"))
    if (entry.path().filename() != "bin") copy_tree(entry.path(), addon / entry.path().filename());
  fs::create_symlink(testing::worker_program(), addon / "bin/voice-worker");
  copy_tree(source / "tests/godot/project", project_);

  fs::create_directories(data_);
  // Paths that a shell would split or expand, as a player's folder names may
  // be (Godot's own file functions read a backslash as a folder separator).
  worker_ = data_ + "/Игрок's \"$HOME\" `id` worker";
  model_ = data_ + "/Игрок's \"$HOME\" `id` model";
  fs::create_symlink(testing::worker_program(), worker_);
  // A worker that crashes once it listens, where the build has --test-fault.
  crashing_worker_ = data_ + "/crashing-worker";
  // With exec the worker takes the shell's place and keeps its process id, so no extra shell
  // stands between it and the process that started it. "$@" passes the arguments on unsplit.
  std::ofstream(crashing_worker_) << "#!/bin/sh\nexec '" << testing::worker_program() << "' --test-fault segv \"$@\"\n";
  // A newly written file is not executable, and the script has to be.
  fs::permissions(crashing_worker_, fs::perms::owner_all);
  fs::create_directory_symlink(testing::synthetic_model_dir(), model_);
  for (const auto& [name, script] : speech_scripts()) {
    const synthetic::Speech speech = synthetic::render(script);
    std::ofstream raw(data_ + "/" + name + ".raw", std::ios::binary);
    // The file holds bare 16-bit samples in the machine's byte order, with no header; the words
    // spoken go into the .json file of the same name.
    raw.write(reinterpret_cast<const char*>(speech.samples.data()),
              static_cast<std::streamsize>(speech.samples.size() * sizeof(std::int16_t)));
    synthetic::write_truth(data_ + "/" + name + ".json", speech.words);
  }
}

GodotRun GodotScene::run(const std::string& scenario, double timeout, const Watch& watch) {
  // The counter keeps the files of repeated runs apart: running "x" twice in a new scene gives x-1
  // and x-2.
  const std::string tag = scenario + "-" + std::to_string(++runs_);
  const std::string events_path = root_.path() / (tag + ".events");
  const std::string output_path = root_.path() / (tag + ".out");
  const std::string settings_path = root_.path() / (tag + ".json");
  std::ofstream(settings_path) << Json{{"events", events_path}, {"worker", worker_}, {"crashing_worker", crashing_worker_}, {"model", model_},
                                       {"data", data_}, {"speaker", mic_->player_command()}}
                                      .dump();
  std::vector<std::string> env = mic_->env();
  env.push_back("VOICE_TEST_SCENARIO=" + scenario);
  env.push_back("VOICE_TEST_SETTINGS=" + settings_path);
  // This wait comes before `started` is taken, so it does not count towards the timeout.
  mic_->wait_warm();

  // The exe links in /proc name the real file, while the scene starts the worker through symbolic
  // links, so the comparison needs the resolved path.
  const fs::path worker = fs::canonical(testing::worker_program());
  GodotRun result;
  const double started = monotonic_seconds();
  ChildProcess godot({godot_program(), "--path", project_, "-s", "res://run.gd"}, env, output_path);
  while (!(result.exit_status = godot.wait_exit(0.05))) {
    for (const auto& [pid, program] : descendants(godot.pid())) {
      // The sets only grow, so they still name processes that have ended since, and a test can
      // check afterwards that none was left running. A process that lives for less than one pass
      // may be missed.
      result.descendants.insert(pid);
      if (program == worker) result.workers.insert(pid);
    }
    // The log is read afresh from its start in each pass, so a watcher sees all events so far, not
    // just the new ones.
    if (watch) watch(EventLog::read(events_path), godot, result.workers);
    if (monotonic_seconds() - started > timeout) {
      godot.signal(SIGKILL);
      godot.wait_exit(5.0);
      // An empty exit status tells the caller that the run timed out; the log and the output are
      // still collected below.
      result.exit_status.reset();
      break;
    }
  }
  result.seconds = monotonic_seconds() - started;
  result.events = EventLog::read(events_path);
  result.output = read_text(output_path);
  return result;
}

}  // namespace voice::godot_tests
