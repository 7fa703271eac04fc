/*
 * Plays the game's side of the UDP exchange: one loopback socket receives the worker's datagrams
 * and sends it controls. start() launches the worker with this socket's port and sets the session
 * that control() and message() put into their JSON. All reading goes through next(), which logs
 * each datagram and learns the worker's port from the first one. send() needs that port, so read a
 * datagram or call aim_at() before it.
 */
#include "game_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "support/windows_worker.h"

namespace voice::testing {
namespace {

// The port in `addr` stays zero, so the kernel picks a free one and peers can run side by side;
// getsockname() then reads back the choice, returned through `port` in host byte order.
int bind_loopback_socket(std::uint16_t& port) {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) throw std::runtime_error("bind failed");
  socklen_t length = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length);
  port = ntohs(addr.sin_port);
  return fd;
}

void send_to(int fd, const std::string& bytes, std::uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  ::sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
}

// Goes by the length of command_line(): more than one element for a bare program path means
// Windows, a single one means native.
bool windows_program(const std::string& program) { return command_line(program).size() > 1; }

// The Windows process id that the owner stand-in prints first; throws when
// none comes within the time Wine takes to start a program on a busy machine.
int windows_owner_pid(const std::string& log_path) {
  const double deadline = monotonic_seconds() + 30.0;
  while (monotonic_seconds() < deadline) {
    // Opened anew on each pass, so a log that is missing or still empty only costs another 20 ms
    // wait.
    std::ifstream log(log_path);
    std::string line;
    if (std::getline(log, line) && log) return std::stoi(line);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  throw std::runtime_error("the owner stand-in printed no process id; its output is in " + log_path);
}

}  // namespace

GamePeer::GamePeer() {
  fd_ = bind_loopback_socket(port_);
  // mkdtemp() writes the final name over the X's, so this must be a writable array and not a
  // string literal.
  char dir[] = "/tmp/game-peer-XXXXXX";
  if (!::mkdtemp(dir)) throw std::runtime_error("mkdtemp failed");
  log_dir_ = dir;
}

GamePeer::~GamePeer() {
  // The worker is let go before the owner whose pid it was given, and both before the folder
  // holding their logs is removed.
  worker_ = ChildProcess();
  owner_ = ChildProcess();
  if (fd_ >= 0) ::close(fd_);
  // With an error code remove_all() reports a failure instead of throwing, which in a destructor
  // would end the test program.
  std::error_code ignored;
  std::filesystem::remove_all(log_dir_, ignored);
}

std::string GamePeer::worker_log() const { return log_dir_ + "/worker.log"; }

// Settles the parent pid first, because it goes on the worker's command line: the caller's own, in
// which case no owner is started, or that of a fresh owner process.
void GamePeer::start(const std::string& program, const WorkerLaunch& launch) {
  session_ = launch.session;
  int parent = 0;
  if (launch.parent_pid) {
    parent = *launch.parent_pid;
  } else if (windows_program(program)) {
    const std::string owner_log = log_dir_ + "/owner.log";
    owner_ = ChildProcess(command_line(*windows_build() + "/owner-stand-in.exe"), {}, owner_log);
    parent = windows_owner_pid(owner_log);
  } else {
    owner_ = ChildProcess({"/bin/sleep", "3600"});
    parent = owner_.pid();
  }
  std::vector<std::string> argv = command_line(program);
  argv.insert(argv.end(), {"--client-port", std::to_string(port_), "--session", session_,
                           "--parent-pid", std::to_string(parent)});
  if (!launch.model.empty()) {
    argv.push_back("--model");
    argv.push_back(launch.model);
  }
  argv.insert(argv.end(), launch.extra_args.begin(), launch.extra_args.end());
  std::vector<std::string> env = launch.env;
  // The equals sign is part of the prefix, so an entry such as XDG_CACHE_HOME_OLD=/x does not
  // count as the caller's own cache.
  const bool own_cache = std::any_of(env.begin(), env.end(), [](const std::string& entry) {
    return entry.rfind("XDG_CACHE_HOME=", 0) == 0;
  });
  if (!own_cache) env.push_back("XDG_CACHE_HOME=" + log_dir_ + "/cache");
  worker_ = ChildProcess(argv, env, worker_log());
}

// A timeout of zero still polls once, so a datagram already waiting is returned; drain() relies on
// this.
std::optional<Received> GamePeer::next(double timeout) {
  const double deadline = monotonic_seconds() + timeout;
  while (true) {
    const double left = deadline - monotonic_seconds();
    pollfd pfd{fd_, POLLIN, 0};
    // The cast rounds down, so one millisecond is added: 0.0004 s left polls for 1 ms, where 0
    // would spin until the deadline.
    int ready = ::poll(&pfd, 1, left > 0 ? static_cast<int>(left * 1000) + 1 : 0);
    if (ready <= 0) {
      // poll() can also come back early, for instance on a signal, so only the clock decides that
      // time is up.
      if (monotonic_seconds() >= deadline) return std::nullopt;
      continue;
    }
    // Larger than any UDP payload over IPv4 (65507 bytes), so no datagram is cut short.
    std::string buffer(65536, '\0');
    sockaddr_in from{};
    socklen_t length = sizeof from;
    ssize_t n = ::recvfrom(fd_, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from), &length);
    if (n < 0) continue;
    buffer.resize(static_cast<std::size_t>(n));
    // Only the first sender counts; a port set by aim_at() or learned earlier is kept.
    if (worker_port_ == 0) worker_port_ = ntohs(from.sin_port);
    // Parsing without exceptions turns malformed text into a discarded value, and the raw bytes
    // stay available to the test.
    Received received{monotonic_seconds(), buffer, Json::parse(buffer, nullptr, false)};
    log_.push_back(received);
    return received;
  }
}

// Each pass hands next() only the time left, so a steady stream of rejected datagrams cannot
// stretch the wait. Rejected ones are consumed but stay in the log. Unlike next(), a zero timeout
// reads nothing.
std::optional<Received> GamePeer::wait_for(const std::function<bool(const Json&)>& accept, double timeout) {
  const double deadline = monotonic_seconds() + timeout;
  while (true) {
    const double left = deadline - monotonic_seconds();
    if (left <= 0) return std::nullopt;
    std::optional<Received> received = next(left);
    if (!received) return std::nullopt;
    if (accept(received->json)) return received;
  }
}

std::optional<Received> GamePeer::wait_status(const std::function<bool(const Json&)>& accept, double timeout) {
  // is_object() comes first because value() throws on anything else, including the discarded value
  // of a malformed datagram.
  return wait_for([&](const Json& j) { return j.is_object() && j.value("type", "") == "status" && accept(j); },
                  timeout);
}

void GamePeer::drain() {
  // The datagrams leave the socket but still pass through next() into the log; forget() empties
  // that.
  while (next(0.0)) {
  }
}

// Only builds the message. Before start() the session is still empty, and the control would carry
// it so.
Json GamePeer::control(std::int64_t generation, bool enabled, const std::string& mode, bool ptt,
                       std::optional<int> device) const {
  return Json{{"type", "control"},   {"session", session_}, {"generation", generation},
              {"enabled", enabled},  {"mode", mode},        {"ptt", ptt},
              {"device", device ? Json(*device) : Json(nullptr)}};
}

Json GamePeer::message(const std::string& type) const { return Json{{"type", type}, {"session", session_}}; }

void GamePeer::send(const Json& msg) { send_raw(msg.dump()); }

// Sends the bytes unchanged, so a test can also send text that is not valid JSON. Port zero means
// that no worker port is known yet.
void GamePeer::send_raw(const std::string& bytes) {
  if (worker_port_ == 0) throw std::logic_error("the worker has not sent anything yet");
  send_to(fd_, bytes, worker_port_);
}

void GamePeer::send_from_other_port(const Json& msg) {
  std::uint16_t other_port = 0;
  // A second socket gets its own port, so the datagram differs from one sent by send() only in its
  // source. It is closed at once, and an answer to it would not reach next().
  int other = bind_loopback_socket(other_port);
  send_to(other, msg.dump(), worker_port_);
  ::close(other);
}

}  // namespace voice::testing
