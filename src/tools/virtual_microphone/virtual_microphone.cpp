#include "tools/virtual_microphone/virtual_microphone.h"

#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string_view>
#include <thread>

namespace voice::tools {
namespace {

constexpr const char* SINK = "vspk";

std::string make_private_dir(const std::filesystem::path& wanted) {
  if (wanted.empty()) {
    char pattern[] = "/tmp/virtual-mic-XXXXXX";
    if (!::mkdtemp(pattern)) throw std::runtime_error("cannot make a folder for the virtual microphone");
    return pattern;
  }
  std::error_code error;
  std::filesystem::create_directories(wanted, error);
  if (error || ::chmod(wanted.c_str(), 0700) != 0) {
    throw std::runtime_error("cannot make the virtual microphone's folder " + wanted.string());
  }
  return wanted.string();
}

// The program's full path from PATH, for a command that other programs run
// too; the bare name when PATH lacks it (starting it then says so).
std::string on_path(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string_view dirs = path ? path : "/usr/bin:/bin";
  while (true) {
    const auto end = dirs.find(':');
    const std::string candidate = std::string(dirs.substr(0, end)) + "/" + name;
    if (!dirs.substr(0, end).empty() && ::access(candidate.c_str(), X_OK) == 0) return candidate;
    if (end == std::string_view::npos) return name;
    dirs.remove_prefix(end + 1);
  }
}

}  // namespace

VirtualMicrophone::VirtualMicrophone(const VirtualMicrophoneOptions& options)
    : dir_(make_private_dir(options.dir)), process_group_(options.process_group) {
  {
    std::ofstream config(dir_ + "/pulse.pa");
    config << "load-module module-native-protocol-unix auth-anonymous=1\n"
           << "load-module module-null-sink sink_name=" << SINK << " rate=16000 channels=1 format=s16le\n"
           << "set-default-sink " << SINK << "\n"
           << "set-default-source " << SINK << ".monitor\n";
  }
  server_ = ChildProcess({"pulseaudio", "--daemonize=no", "--exit-idle-time=-1", "--system=false", "-n", "-F",
                          dir_ + "/pulse.pa", "--disallow-exit", "--log-target=file:" + dir_ + "/pulse.log"},
                         env(), "", process_group_);
  const double deadline = monotonic_seconds() + 5.0;
  while (true) {
    ChildProcess info({"pactl", "info"}, env(), "", process_group_);
    if (info.wait_exit(5.0) == 0) break;
    if (monotonic_seconds() > deadline || !server_.running() || server_.wait_exit(0.0))
      throw std::runtime_error("the virtual microphone's PulseAudio server did not start; see " + dir_ + "/pulse.log");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  keeper_ = ChildProcess({"parec", "-d", std::string(SINK) + ".monitor", "--latency-msec=20", "--raw"}, env(), "",
                         process_group_);
  keeper_started_ = monotonic_seconds();
}

VirtualMicrophone::~VirtualMicrophone() {
  thaw();
  keeper_.signal(SIGTERM);
  keeper_.wait_exit(2.0);
  server_.signal(SIGTERM);
  server_.wait_exit(3.0);
  keeper_ = ChildProcess();
  server_ = ChildProcess();
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
}

std::vector<std::string> VirtualMicrophone::env() const {
  // PULSE_SERVER too, so that a server named in our own environment cannot take its place.
  return {"XDG_RUNTIME_DIR=" + dir_, "HOME=" + dir_, "PULSE_SERVER=unix:" + dir_ + "/pulse/native"};
}

void VirtualMicrophone::freeze() {
  server_.signal(SIGSTOP);
  frozen_ = true;
}

void VirtualMicrophone::thaw() {
  if (frozen_) server_.signal(SIGCONT);
  frozen_ = false;
}

ChildProcess VirtualMicrophone::play(const std::vector<std::int16_t>& samples) { return play_file(store(samples)); }

std::string VirtualMicrophone::store(const std::vector<std::int16_t>& samples) {
  const std::string path = dir_ + "/play-" + std::to_string(++played_) + ".raw";
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(samples.data()), static_cast<std::streamsize>(samples.size() * 2));
  out.close();
  if (!out) throw std::runtime_error("cannot write " + path);
  return path;
}

ChildProcess VirtualMicrophone::play_file(const std::string& raw_path) {
  std::vector<std::string> argv = player_command();
  argv.push_back(raw_path);
  return ChildProcess(argv, env(), "", process_group_);
}

// The player keeps half a second queued in the server: with only 20 ms, a
// player that waits a little longer for the processor leaves the sink with
// nothing to play, and the microphone hears exact zeros inside the speech.
// A queue that is filled from a file adds no delay: playing starts at once.
std::vector<std::string> VirtualMicrophone::player_command() const {
  return {on_path("pacat"), "-d", SINK, "--raw", "--format=s16le", "--rate=16000", "--channels=1",
          "--latency-msec=500"};
}

double VirtualMicrophone::keeper_age() const { return monotonic_seconds() - keeper_started_; }

void VirtualMicrophone::wait_warm(double seconds) const {
  const double left = seconds - keeper_age();
  if (left > 0) std::this_thread::sleep_for(std::chrono::duration<double>(left));
}

}  // namespace voice::tools
