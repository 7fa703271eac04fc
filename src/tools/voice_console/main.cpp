// voice-console: plays the game's side of voice-worker in a terminal. It
// starts the worker as its child, steers it with `control` datagrams from the
// keyboard and shows what the worker reports.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#ifdef __APPLE__
#include <mach-o/dyld.h>
#endif

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "tools/virtual_microphone/child_process.h"
#include "tools/voice_console/console.h"
#include "tools/voice_console/demo.h"
#include "tools/voice_console/screen.h"

namespace voice::console {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using Environment = std::vector<std::string>;  // NAME=VALUE entries

// The worker drops the mic after 2 s without a control; twice a second keeps
// a wide margin over a busy machine's scheduling.
constexpr auto CONTROL_EVERY = std::chrono::milliseconds(500);
// At most 20 frames a second, and only when something has changed; see draw().
constexpr auto REDRAW_EVERY = std::chrono::milliseconds(50);
// The longest one pass of the loop sleeps. It also bounds how late the timed work is noticed: the
// repeated control, the worker's exit, the quit deadline and the demo's pause.
constexpr int POLL_MS = 50;

// The handlers only set these flags, as little else is allowed inside a signal handler. The loop
// takes each with exchange(false), so one signal is acted on once.
std::atomic<bool> stop_requested{false};
std::atomic<bool> resized{false};

void on_stop(int) { stop_requested = true; }
void on_resize(int) { resized = true; }

struct Options {
  std::string worker;
  std::string model;
  bool plain = false;
  bool enable = false;
  std::string mode = "continuous";
  double shutdown_wait = 3.0;
  bool demo = false;
  bool demo_if_no_model = false;
  std::string play;  // a WAV to speak in the demo
};

// On failure the result is empty and main's default worker becomes plain "voice-worker", which
// posix_spawn takes from the current directory: it does not search PATH.
fs::path executable_dir() {
#ifdef __APPLE__
  char buffer[4096];
  uint32_t size = sizeof buffer;
  if (_NSGetExecutablePath(buffer, &size) != 0) return {};
  std::error_code error;
  fs::path path = fs::canonical(buffer, error);
#else
  std::error_code error;
  fs::path path = fs::canonical("/proc/self/exe", error);
#endif
  return error ? fs::path() : path.parent_path();
}

// Where the worker looks for its model when not told: beside its own program,
// symbolic links resolved.
std::string default_model_dir(const std::string& worker_program) {
  std::error_code error;
  // weakly_canonical accepts a program that does not exist, so a wrong --worker still gives a path
  // here and fails later, when the worker is started.
  fs::path worker = fs::weakly_canonical(worker_program, error);
  if (error) worker = worker_program;
  return (worker.parent_path() / "models" / "vosk-model-small-ru-0.22").string();
}

// 16 bytes from the system's randomness as 32 hex digits.
std::string random_session() {
  std::array<unsigned char, 16> bytes{};
  std::ifstream random("/dev/urandom", std::ios::binary);
  if (!random.read(reinterpret_cast<char*>(bytes.data()), bytes.size())) {
    throw std::runtime_error("cannot read /dev/urandom");
  }
  std::string hex;
  for (unsigned char byte : bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    // The high four bits come first, so the byte 0xa7 gives "a7" and 16 bytes always give 32
    // digits.
    hex += digits[byte >> 4];
    hex += digits[byte & 15];
  }
  return hex;
}

// Non-blocking reads let the loops that drain these descriptors stop when nothing is left, and
// close-on-exec keeps the worker from inheriting them.
void set_flags(int fd) {
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  fcntl(fd, F_SETFD, FD_CLOEXEC);
}

// Raw keys without echo; Ctrl-C arrives as a byte so that it quits like q.
class RawTerminal {
 public:
  void enter() {
    // When the settings cannot be read, active_ stays false and leave() does nothing, so saved_ is
    // never written back unfilled.
    if (tcgetattr(STDIN_FILENO, &saved_) != 0) return;
    termios raw = saved_;
    raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | ISIG | IEXTEN);
    // Without ICRNL the Enter key arrives as a carriage return, not a newline; without IXON,
    // Ctrl-S and Ctrl-Q arrive as bytes instead of stopping and resuming the output.
    raw.c_iflag &= ~static_cast<tcflag_t>(IXON | ICRNL);
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    tcsetattr(STDIN_FILENO, TCSANOW, &raw);
    active_ = true;
    // Switches to the alternate screen, hides the cursor and clears. leave() undoes this in
    // reverse, which brings back what the terminal showed before.
    write_all("\x1b[?1049h\x1b[?25l\x1b[2J");
  }
  // May be called twice: run() calls it before printing the summary, and the destructor covers the
  // way out through an exception.
  void leave() {
    if (!active_) return;
    write_all("\x1b[?25h\x1b[?1049l");
    tcsetattr(STDIN_FILENO, TCSANOW, &saved_);
    active_ = false;
  }
  ~RawTerminal() { leave(); }

  static void write_all(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::write(STDOUT_FILENO, bytes.data(), bytes.size());
      // A write may be interrupted or take only part of the bytes, so the rest is sent again. Any
      // other failure drops the remainder silently, as there is nowhere left to report it.
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  static std::pair<int, int> size() {
    winsize ws{};
    if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) != 0 || ws.ws_col == 0 || ws.ws_row == 0) return {80, 24};
    return {ws.ws_col, ws.ws_row};
  }

 private:
  termios saved_{};
  bool active_ = false;
};

// Owns one session from start to exit code, on a single thread. state_ is what the screen shows
// and what the keys change; datagrams, keys and the worker's standard error feed it, dirty_ marks
// it as changed, and draw() or say() puts it out, depending on plain mode.
class Console {
 public:
  explicit Console(Options options) : options_(std::move(options)) {}

  // The order matters. The session and the port go into the worker's arguments, and the demo
  // supplies its model, environment and process group, so all of these come before start_worker().
  // The screen is entered last, so that a failure to start is printed on the normal terminal.
  int run() {
    session_ = random_session();
    if (options_.demo) start_demo();
    open_socket();
    state_.wanted.enabled = options_.enable || options_.demo;
    state_.wanted.mode = options_.mode;
    state_.model_path = demo_ ? demo_->model_dir() : model_path();
    state_.model_given = !options_.model.empty();
    start_worker();

    if (!options_.plain) terminal_.enter();
    say("worker pid=" + std::to_string(state_.worker_pid) + " client_port=" + std::to_string(state_.client_port));
    say(control_line(state_.wanted));

    // Each way out of loop() has already reaped the worker, so the demo's group can be ended here
    // without losing the worker's exit status.
    int code = loop();
    demo_.reset();

    if (options_.plain) {
      say("exit " + std::to_string(code));
    } else {
      terminal_.leave();
      std::string summary = "voice-console: worker exited with " + state_.worker_exit + "\n";
      if (!state_.hint.empty()) summary += "voice-console: " + state_.hint + "\n";
      if (state_.demo.on) summary += "voice-console: that was a demonstration. " + demo_notice(state_.demo)[1] + "\n";
      // Picks up what the worker wrote just before it ended. The pipe is non-blocking, so this
      // stops when it is empty even if another process still holds the write end.
      while (read_worker_stderr()) {
      }
      // A crash report replaces the raw last lines. Those are shown only for a failure that nobody
      // asked for, not after a quit.
      if (!state_.crash_report.empty()) {
        for (const auto& line : state_.crash_report) summary += "  " + line + "\n";
      } else if (exit_code(worker_status_) != 0 && !quitting_) {
        for (const auto& line : stderr_tail_) summary += "  " + line + "\n";
      }
      RawTerminal::write_all(summary);
    }
    ::close(socket_);
    return code;
  }

 private:
  // One pass takes input, checks on the worker, then does the timed work and draws. It returns
  // only once the worker has ended, with the worker's exit code.
  int loop() {
    while (true) {
      if (stop_requested.exchange(false)) {
        if (!worker_running_) return exit_code(worker_status_);
        begin_quit();
      }
      Ready ready = wait_for_input();
      // Read on every pass, not only when poll reports the socket, and before the worker is
      // reaped, so that its last reports are applied ahead of its exit.
      read_datagrams();
      if (ready.keys && read_keys() && !worker_running_) return exit_code(worker_status_);
      if (ready.worker_stderr) read_worker_stderr();
      if (reap_worker()) {
        // On the screen an exit nobody asked for does not end the console: the final state stays
        // visible until q or a stop signal. In plain mode the exit ends the session at once.
        if (options_.plain || quitting_) return exit_code(worker_status_);
      }
      // The worker had its time to end by itself. After SIGKILL a blocking wait is enough, and it
      // collects the status that becomes the exit code.
      if (quitting_ && worker_running_ && Clock::now() >= quit_deadline_) {
        ::kill(worker_pid_, SIGKILL);
        int status = 0;
        while (waitpid(worker_pid_, &status, 0) < 0 && errno == EINTR) {
        }
        worker_finished(status);
        return exit_code(worker_status_);
      }
      keep_control_alive();
      tend_demo();
      draw();
    }
  }

  void start_demo() {
    demo_ = std::make_unique<Demo>(DemoOptions{.model = options_.model, .play_wav = options_.play});
    std::error_code error;
    const std::string default_model = model_path();
    // missing_model is left empty when the directory exists. The error argument makes is_directory
    // return false instead of throwing.
    state_.demo = {.on = true,
                   .spoken = demo_->material(),
                   .synthetic_speech = options_.play.empty(),
                   .model = options_.model,
                   .missing_model = fs::is_directory(default_model, error) ? "" : default_model};
    for (const auto& line : demo_notice(state_.demo)) say("demo " + line);
    say("demo folder=" + demo_->folder().string() + " group=" + std::to_string(demo_->process_group()));
  }

  // Speaks into the demo's microphone whenever the worker listens and the
  // pause is over.
  void tend_demo() {
    if (!demo_) return;
    const bool listening = worker_running_ && !quitting_ && state_.report.state == "ready";
    if (demo_->tick(listening)) say("speak " + demo_->material());
    // tick() asks about the player only while the worker listens, so it is asked again here;
    // otherwise the end of a speech would go unnoticed while the worker is not ready.
    const bool speaking = demo_->speaking();
    if (speaking != state_.demo.speaking) {
      state_.demo.speaking = speaking;
      dirty_ = true;
    }
  }

  void open_socket() {
    socket_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    if (socket_ < 0) throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
    set_flags(socket_);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the system choose a free one. getsockname below reads it back, and it has to be
    // known before the worker starts, as it is passed as --client-port.
    local.sin_port = 0;
    if (::bind(socket_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
      throw std::runtime_error(std::string("bind 127.0.0.1: ") + std::strerror(errno));
    }
    socklen_t length = sizeof local;
    getsockname(socket_, reinterpret_cast<sockaddr*>(&local), &length);
    state_.client_port = ntohs(local.sin_port);
  }

  std::string model_path() const {
    return options_.model.empty() ? default_model_dir(options_.worker) : options_.model;
  }

  void start_worker() {
    std::vector<std::string> args{options_.worker,
                                  "--client-port", std::to_string(state_.client_port),
                                  "--session", session_,
                                  "--parent-pid", std::to_string(getpid())};
    // Without a demo and without --model nothing is passed, and the worker looks for its own
    // default.
    const std::string model = demo_ ? demo_->model_dir() : options_.model;
    if (!model.empty()) {
      args.push_back("--model");
      args.push_back(model);
    }
    std::vector<char*> argv;
    // argv points into the strings of args, so args must not change from here until the spawn. The
    // same holds for envp and environment.
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    // The demo's worker hears the demo's microphone and ends with its group.
    std::vector<std::string> environment = tools::environment_with(demo_ ? demo_->worker_env() : Environment{});
    std::vector<char*> envp;
    for (auto& entry : environment) envp.push_back(entry.data());
    envp.push_back(nullptr);

    // On the screen the worker's standard error (ALSA's chatter among it)
    // would tear the picture; keep its last lines for after it exits instead.
    int err_pipe[2] = {-1, -1};
    if (!options_.plain) {
      if (pipe(err_pipe) != 0) throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
      set_flags(err_pipe[0]);
      // The copy that dup2 makes as the worker's standard error does not carry close-on-exec, so
      // the worker keeps that one and not this original.
      fcntl(err_pipe[1], F_SETFD, FD_CLOEXEC);
    }

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // With /dev/null as its standard input the worker cannot take keys meant for the console.
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    if (err_pipe[1] >= 0) posix_spawn_file_actions_adddup2(&actions, err_pipe[1], STDERR_FILENO);

    // Its own process group, so that the terminal's signals reach only us and
    // the worker is ended through the protocol.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none;
    sigset_t defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    // Ignored signals stay ignored across an exec, and this process ignores SIGPIPE. Without the
    // reset the worker would start with it ignored too.
    for (int signal : {SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGWINCH}) sigaddset(&defaults, signal);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    // Zero makes a new group led by the worker itself. In a demo it joins the anchor's group
    // instead, and the watch then ends it together with the other helpers.
    posix_spawnattr_setpgroup(&attributes, demo_ ? demo_->process_group() : 0);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    pid_t pid = 0;
    // posix_spawn returns the error number itself and does not report through errno, hence
    // strerror(error) below.
    int error = posix_spawn(&pid, options_.worker.c_str(), &actions, &attributes, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    // The write end must be closed here, or the pipe would never report end of file after the
    // worker has gone.
    if (err_pipe[1] >= 0) ::close(err_pipe[1]);
    if (error != 0) {
      if (err_pipe[0] >= 0) ::close(err_pipe[0]);
      throw std::runtime_error("cannot start the worker " + options_.worker + ": " + std::strerror(error));
    }
    worker_pid_ = pid;
    worker_running_ = true;
    // Stays -1 in plain mode, where the worker writes to the console's own standard error and
    // nothing is collected.
    worker_stderr_ = err_pipe[0];
    state_.worker_pid = pid;
  }

  // Which of our inputs have something; standard input stays blocking (it
  // may be the user's shell's terminal), so it is read only when poll says so.
  struct Ready {
    bool keys = false;
    bool worker_stderr = false;
  };

  Ready wait_for_input() {
    // The socket is always entry 0. The other two are optional, so their positions are remembered
    // as they are added, with -1 for absent.
    std::vector<pollfd> fds{{socket_, POLLIN, 0}};
    int keys = -1;
    int err = -1;
    if (keys_open_) {
      keys = static_cast<int>(fds.size());
      fds.push_back({STDIN_FILENO, POLLIN, 0});
    }
    if (worker_stderr_ >= 0) {
      err = static_cast<int>(fds.size());
      fds.push_back({worker_stderr_, POLLIN, 0});
    }
    Ready ready;
    // EINTR is fine: the loop looks at the flags.
    if (::poll(fds.data(), fds.size(), POLL_MS) <= 0) return ready;
    // Any event counts, not just POLLIN: a hang-up has to lead to a read too, because the read
    // returning 0 is what closes that input.
    ready.keys = keys >= 0 && fds[static_cast<std::size_t>(keys)].revents != 0;
    ready.worker_stderr = err >= 0 && fds[static_cast<std::size_t>(err)].revents != 0;
    return ready;
  }

  void read_datagrams() {
    std::array<char, 65536> buffer;
    // The limit of 64 keeps a flood of datagrams from starving the keys and the screen; the rest
    // waits for the next pass. The buffer is larger than any UDP payload over IPv4, so nothing is
    // cut short.
    for (int i = 0; i < 64; ++i) {
      sockaddr_in source{};
      socklen_t length = sizeof source;
      ssize_t n = recvfrom(socket_, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&source), &length);
      if (n < 0) return;
      if (source.sin_family != AF_INET || source.sin_addr.s_addr != htonl(INADDR_LOOPBACK)) continue;
      auto datagram = parse_datagram(std::string_view(buffer.data(), static_cast<std::size_t>(n)), session_);
      // The sender's address is learned only after parse_datagram has accepted the bytes for this
      // session, so a stray datagram cannot redirect the controls.
      if (!datagram) continue;
      learn_worker(source);
      for (const auto& line : apply_datagram(state_, *datagram)) say(line);
      dirty_ = true;
    }
  }

  void learn_worker(const sockaddr_in& source) {
    // Port 0 means the worker has not been heard yet. Its first datagram is answered at once with
    // the wanted state, even a disabled one, which keep_control_alive() would not send.
    bool first = state_.worker_port == 0;
    worker_address_ = source;
    state_.worker_port = ntohs(source.sin_port);
    if (first && !quitting_) send_control();
  }

  // True when q was pressed.
  bool read_keys() {
    // The result matters only once the worker has gone: then it ends the loop. While the worker
    // runs, the quit has already been begun and the loop waits for the exit.
    if (!keys_open_) return false;
    char buffer[256];
    ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
    if (n == 0) {
      // The end of the keys (a closed terminal, the end of a script or pipe)
      // ends the session as q would.
      keys_open_ = false;
      begin_quit();
      return !worker_running_;
    }
    if (n < 0) return false;
    bool quit = false;
    if (options_.plain) {
      key_lines_.append(buffer, static_cast<std::size_t>(n));
      // Input may end in the middle of a line, so the tail is kept for the next read: from "e\nm"
      // the key e is taken now and m waits for its newline.
      for (std::size_t end; (end = key_lines_.find('\n')) != std::string::npos;) {
        const std::string line = key_lines_.substr(0, end);
        key_lines_.erase(0, end + 1);
        if (auto key = key_of_line(line)) {
          quit = take_key(*key) || quit;
        } else if (!line.empty()) {
          unknown_key(line);
        }
      }
    } else if (buffer[0] == '\x1b' && n > 1) {
      unknown_key(std::string_view(buffer, static_cast<std::size_t>(n)));  // an arrow or function key
    } else {
      // take_key stands before the || so that it runs for each byte, even after one of them has
      // returned true.
      for (ssize_t i = 0; i < n; ++i) quit = take_key(buffer[i]) || quit;
    }
    return quit;
  }

  // True when the key quits.
  bool take_key(char key) {
    // apply_key works on state_ and says what remains to be done; the sending happens here.
    // Quitting returns true only when the worker has already ended, since otherwise its exit has
    // to be awaited.
    switch (apply_key(state_, key)) {
      case KeyAction::none: break;
      case KeyAction::unknown: unknown_key(std::string_view(&key, 1)); break;
      case KeyAction::control:
        say(control_line(state_.wanted));
        send_control();
        dirty_ = true;
        break;
      case KeyAction::refresh:
        say("refresh_devices");
        send(request_datagram("refresh_devices", session_));
        break;
      case KeyAction::speak:
        if (demo_) demo_->speak_soon();
        break;
      case KeyAction::quit:
        if (!worker_running_) return true;
        begin_quit();
        break;
    }
    return false;
  }

  void unknown_key(std::string_view key) {
    const std::string line = unknown_key_line(key);
    say(line);
    // say() prints nothing on the screen, so the line also goes into the log that is part of
    // state_.
    add_log(state_, line);
    dirty_ = true;
  }

  // True when it read something.
  bool read_worker_stderr() {
    if (worker_stderr_ < 0) return false;
    char buffer[4096];
    ssize_t n = ::read(worker_stderr_, buffer, sizeof buffer);
    if (n == 0) {
      ::close(worker_stderr_);
      worker_stderr_ = -1;
      return false;
    }
    // Nothing to read right now, or an interrupted read. The pipe stays open and is tried again
    // later.
    if (n < 0) return false;
    stderr_partial_.append(buffer, static_cast<std::size_t>(n));
    for (std::size_t end; (end = stderr_partial_.find('\n')) != std::string::npos;) {
      std::string line = stderr_partial_.substr(0, end);
      stderr_partial_.erase(0, end + 1);
      if (line.empty()) continue;
      // A line that state_ can use is not kept in the tail; the others are, the last five of them.
      // Empty lines are dropped before this.
      if (take_worker_error_line(state_, line)) {
        dirty_ = true;
        continue;
      }
      stderr_tail_.push_back(line);
      if (stderr_tail_.size() > 5) stderr_tail_.pop_front();
    }
    return true;
  }

  // True when the worker has just ended.
  bool reap_worker() {
    if (!worker_running_) return false;
    int status = 0;
    // With WNOHANG waitpid returns 0 while the worker still runs. The status can be collected only
    // once, which is why worker_running_ guards each wait.
    if (waitpid(worker_pid_, &status, WNOHANG) != worker_pid_) return false;
    worker_finished(status);
    return true;
  }

  void worker_finished(int status) {
    worker_running_ = false;
    worker_status_ = status;
    state_.worker_exit = exit_text(status);
    std::string plain = state_.worker_exit;
    // Only the first space is replaced, so a text of the form "name value" is logged as
    // "name=value". The text from exit_text has to contain a space.
    plain[plain.find(' ')] = '=';
    say("worker exited " + plain);
    dirty_ = true;
  }

  void begin_quit() {
    // A second q or Ctrl-C changes nothing, so repeated keys do not push the deadline back.
    if (quitting_ || !worker_running_) return;
    // Set before the shutdown goes out: from here on send_control() sends nothing, so no control
    // can follow the shutdown.
    quitting_ = true;
    quit_deadline_ = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                        std::chrono::duration<double>(options_.shutdown_wait));
    if (state_.worker_port != 0) {
      send(request_datagram("shutdown", session_));
    } else {
      ::kill(worker_pid_, SIGTERM);  // it has not spoken yet, so it cannot hear us either
    }
  }

  void keep_control_alive() {
    // Only an enabled worker needs the repeats, as they keep its microphone open. A change to
    // disabled is sent once, by the key that made it.
    if (state_.wanted.enabled && Clock::now() - last_control_ >= CONTROL_EVERY) send_control();
  }

  void send_control() {
    if (quitting_) return;
    // The time moves only when the datagram went out, so a failed send is tried again on the next
    // pass rather than half a second later.
    if (send(control_datagram(state_.wanted, session_))) last_control_ = Clock::now();
  }

  // Loopback datagrams are not retried: the next control repeats the state.
  bool send(const Json& datagram) {
    if (state_.worker_port == 0 || !worker_running_) return false;
    std::string bytes = write_json(datagram);
    return sendto(socket_, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&worker_address_),
                  sizeof worker_address_) == static_cast<ssize_t>(bytes.size());
  }

  void say(const std::string& line) {
    if (!options_.plain) return;
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    // Into a pipe standard output is buffered in blocks; without the flush a reader would see the
    // events late.
    std::fflush(stdout);
  }

  void draw() {
    if (options_.plain) return;
    if (resized.exchange(false)) dirty_ = true;
    auto now = Clock::now();
    // A change that comes too soon after the last frame leaves dirty_ set, so a later pass draws
    // it. Several changes within 50 ms cost one frame.
    if (!dirty_ || now - last_draw_ < REDRAW_EVERY) return;
    auto [width, height] = RawTerminal::size();
    RawTerminal::write_all(screen_frame(render_screen(state_, width, height)));
    dirty_ = false;
    last_draw_ = now;
  }

  Options options_;
  std::unique_ptr<Demo> demo_;
  ConsoleState state_;
  RawTerminal terminal_;
  std::string session_;
  int socket_ = -1;
  // Holds an address only once state_.worker_port is not 0; send() checks that first.
  sockaddr_in worker_address_{};
  pid_t worker_pid_ = 0;
  bool worker_running_ = false;
  int worker_status_ = 0;
  int worker_stderr_ = -1;
  std::string stderr_partial_;
  std::deque<std::string> stderr_tail_;
  bool keys_open_ = true;
  std::string key_lines_;
  bool quitting_ = false;
  Clock::time_point quit_deadline_{};
  Clock::time_point last_control_{};
  Clock::time_point last_draw_{};
  bool dirty_ = true;
};

void install_handlers() {
  struct sigaction action{};
  sigemptyset(&action.sa_mask);
  action.sa_handler = on_stop;  // no SA_RESTART: poll wakes at once
  for (int signal : {SIGINT, SIGTERM, SIGHUP}) sigaction(signal, &action, nullptr);
  action.sa_handler = on_resize;
  sigaction(SIGWINCH, &action, nullptr);
  // A write to a closed terminal or pipe then fails with an error instead of killing the console
  // before it can end the worker.
  action.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &action, nullptr);
}

}  // namespace
}  // namespace voice::console

int main(int argc, char** argv) {
  using namespace voice::console;
  Options options;
  fs::path here = executable_dir();
  options.worker = (here / "voice-worker").string();

  CLI::App app{
      "Plays the game's side of voice-worker in a terminal: starts the worker, steers it from the keyboard "
      "and shows its state, input level, devices, what it heard and the commands it sends."};
  // Has to precede the options: those added later inherit it and show their default values in the
  // help.
  app.option_defaults()->always_capture_default();
  app.add_option("--worker", options.worker, "The voice-worker program to start");
  app.add_option("--model", options.model, "Speech model directory, passed on to the worker");
  app.add_flag("--plain", options.plain,
               "No screen: one line per event on standard output; keys are read as lines from standard input "
               "(\"e\", \"m\", \"space\", \"n\", \"p\", \"r\", \"g\", \"s\", \"q\"); their end quits like q");
  app.add_flag("--enable", options.enable, "Start enabled");
  app.add_option("--mode", options.mode, "Start in this listening mode")->check(CLI::IsMember({"continuous", "ptt"}));
  app.add_flag("--demo", options.demo,
               "Demonstration without the speech model or a microphone: a synthetic model (unless --model), a "
               "private virtual microphone and synthetic speech spoken into it again and again");
  app.add_flag("--demo-if-no-model", options.demo_if_no_model,
               "Run the demonstration when no --model is given and the worker's default model is missing");
  app.add_option("--play", options.play,
                 "Speak this 16 kHz mono 16-bit WAV into the demo's virtual microphone instead of the synthetic "
                 "speech (implies --demo). Heard with the speech model when it is there (or --model); the "
                 "synthetic model understands only synthetic speech");
  app.add_option("--shutdown-wait", options.shutdown_wait,
                 "Seconds to wait for the worker after shutdown before killing it")
      ->check(CLI::NonNegativeNumber);
  app.footer("Keys: " + std::string(KEYS_HELP) + "\nIn the demo: " + std::string(DEMO_KEYS_HELP) + "\n" +
             std::string(KEYS_NOTE) + "\nCtrl-C quits like q.");
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& error) {
    // A request for help also arrives as a ParseError, with code 0. Real usage errors all become
    // 2, apart from the 1 that a failure at run time returns.
    int code = app.exit(error);
    return code == 0 ? 0 : 2;
  }

  if (!options.plain && !(isatty(STDIN_FILENO) && isatty(STDOUT_FILENO))) {
    std::cerr << "voice-console: the screen needs a terminal; use --plain for pipes and scripts\n";
    return 2;
  }
  std::error_code error;
  const bool default_model_there = fs::is_directory(default_model_dir(options.worker), error);
  // Giving --play is enough for a demo. With --demo-if-no-model alone, either a --model or an
  // existing default directory keeps the demo off.
  options.demo = options.demo || !options.play.empty() ||
                 (options.demo_if_no_model && options.model.empty() && !default_model_there);
  // A recording of a voice needs the real model; the synthetic one hears only tones.
  if (!options.play.empty() && options.model.empty() && default_model_there) {
    options.model = default_model_dir(options.worker);
  }
  // Installed before the console starts anything, so a Ctrl-C during the start is remembered in
  // the flag and acted on in the loop's first pass.
  install_handlers();
  try {
    return Console(options).run();
  } catch (const std::exception& error) {
    std::cerr << "voice-console: " << error.what() << "\n";
    return 1;
  }
}
