#include "virtual_microphone.h"

#include <sys/resource.h>

#include <cerrno>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>

namespace voice::testing {
namespace {

// Well ahead of ordinary work (about nine times the weight of niceness 0),
// still below the kernel's own threads.
constexpr int REALTIME_NICE = -10;

// Runs `pactl list short WHAT` with the microphone's variables; its lines.
std::vector<std::string> pactl_list(const std::vector<std::string>& env, const std::string& what) {
  char pattern[] = "/tmp/pactl-list-XXXXXX";
  if (!::mkdtemp(pattern)) throw std::runtime_error("mkdtemp failed");
  const std::filesystem::path out = std::filesystem::path(pattern) / "out";
  tools::ChildProcess pactl({"pactl", "list", "short", what}, env, out.string());
  const std::optional<int> status = pactl.wait_exit(10.0);
  std::vector<std::string> lines;
  std::ifstream in(out);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  std::filesystem::remove_all(pattern);
  if (status != 0) throw std::runtime_error("pactl list short " + what + " failed");
  return lines;
}

// The scheduler group of this process's session reads "/autogroup-N nice K".
constexpr const char* AUTOGROUP = "/proc/self/autogroup";

std::optional<int> group_nice() {
  std::ifstream in(AUTOGROUP);
  std::string group, word;
  int nice = 0;
  if (in >> group >> word >> nice && word == "nice") return nice;
  return std::nullopt;
}

// Refused without the right, or absent (not Linux, no autogroup): nothing changes.
void set_group_nice(int nice) { std::ofstream(AUTOGROUP) << nice << '\n'; }

// The HOME of the microphone's environment, where its clients' ALSA reads .asoundrc.
std::string home_of(const std::vector<std::string>& env) {
  for (const std::string& entry : env)
    if (entry.rfind("HOME=", 0) == 0) return entry.substr(5);
  throw std::runtime_error("the virtual microphone's environment has no HOME");
}

}  // namespace

RealtimePriority::RealtimePriority() {
  errno = 0;
  const int before = ::getpriority(PRIO_PROCESS, 0);
  if (errno == 0) nice_before_ = before;
  ::setpriority(PRIO_PROCESS, 0, REALTIME_NICE);  // refused without the right: nothing changes
  group_nice_before_ = group_nice();
  if (group_nice_before_) set_group_nice(REALTIME_NICE);
}

RealtimePriority::~RealtimePriority() {
  if (group_nice_before_) set_group_nice(*group_nice_before_);
  ::setpriority(PRIO_PROCESS, 0, nice_before_);
}

std::vector<int> VirtualMicrophone::recording_streams() const {
  // Clients: index, driver, program. The keeper is the program pacat (parec
  // is another name of it); the players play into the sink and record nothing.
  std::set<std::string> keepers;
  for (const std::string& line : pactl_list(env(), "clients")) {
    const std::string program = line.substr(line.rfind('\t') + 1);
    if (program == "pacat" || program == "parec") keepers.insert(line.substr(0, line.find('\t')));
  }
  // Source outputs: index, source, client, driver, sample format.
  std::vector<int> streams;
  for (const std::string& line : pactl_list(env(), "source-outputs")) {
    std::istringstream fields(line);
    std::string index, source, client;
    if (!std::getline(fields, index, '\t') || !std::getline(fields, source, '\t') || !std::getline(fields, client, '\t'))
      continue;
    if (!keepers.count(client)) streams.push_back(std::stoi(index));
  }
  return streams;
}

void VirtualMicrophone::plug_in_headset(const std::string& source) const {
  std::ofstream asoundrc(home_of(env()) + "/.asoundrc");
  asoundrc << "pcm.headset {\n  type pulse\n";
  if (!source.empty()) asoundrc << "  device \"" << source << "\"\n";
  asoundrc << "  hint { show on description \"Headset\" }\n}\n";
  if (!asoundrc.flush()) throw std::runtime_error("cannot write the headset's .asoundrc");
}

}  // namespace voice::testing
