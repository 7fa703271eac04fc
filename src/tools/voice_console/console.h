// voice-console's model of one session with the worker: what the console
// wants (sent whole in every `control`), what the worker last reported, and
// the log of commands and rejections. Everything here is pure: the process,
// the socket and the terminal live in main.cpp, so tests drive these
// functions with datagrams and keys alone.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json_writer.h"

namespace voice::console {

inline constexpr std::string_view RAW_BASIS = "hypothesis stability; not acoustic word-end";
inline constexpr std::string_view MODEL_FAILURE = "Не удалось загрузить модель распознавания";
inline constexpr std::size_t LOG_LIMIT = 200;

struct InputDevice {
  std::int64_t id = 0;
  std::string name;
  bool operator==(const InputDevice&) const = default;
};

// The whole wanted state; the worker learns it from `control` datagrams alone.
struct Wanted {
  bool enabled = false;
  std::string mode = "continuous";  // or "ptt"
  bool ptt = false;                 // the push-to-talk key is down (toggled, see KEYS_NOTE)
  std::optional<std::int64_t> device;  // absent: the system's default input
  std::int64_t generation = 0;         // never lowered
  bool operator==(const Wanted&) const = default;
};

// The worker's last `status`.
struct Report {
  bool seen = false;
  std::string state;
  std::string message;
  double level = 0.0;
  std::vector<InputDevice> devices;
  std::string last_text;
  std::string last_reason;
};

// The demonstration, when the console runs one (see demo.h).
struct DemoView {
  bool on = false;
  std::string spoken;           // what it speaks: the script, or a WAV's path
  bool synthetic_speech = true;  // the script, not a WAV
  std::string model;             // the model folder given; empty: the synthetic one
  std::string missing_model;     // the default model's folder when it is not there
  bool speaking = false;
};

struct ConsoleState {
  Wanted wanted;
  Report report;
  std::deque<std::string> log;  // newest last, at most LOG_LIMIT
  std::string hint;             // advice of our own about the worker's error
  std::string model_path;       // where the worker looks for the model, for the hint
  bool model_given = false;     // the user named model_path (--model), not the worker's default
  bool refresh_pending = false;  // `r` asked for the device list; the next status shows it
  long worker_pid = 0;
  int client_port = 0;  // our socket
  int worker_port = 0;  // learnt from the worker's datagrams; 0 until then
  std::string worker_exit;  // "status 0", "signal 9"; empty while it runs
  std::vector<std::string> crash_report;  // the worker's, whole, once it began (see take_worker_error_line)
  DemoView demo;
};

// Keys, for the screen and --help.
inline constexpr std::string_view KEYS_HELP =
    "e enable/disable  m continuous/push-to-talk  space talk  n/p device  r refresh devices  "
    "g new generation  q quit";
inline constexpr std::string_view DEMO_KEYS_HELP = "s speak again now";
inline constexpr std::string_view KEYS_NOTE =
    "Push-to-talk is press-to-toggle: space starts talking, space again stops "
    "(a terminal cannot see key releases).";

Json control_datagram(const Wanted& wanted, const std::string& session);

// "refresh_devices" or "shutdown".
Json request_datagram(std::string_view type, const std::string& session);

// The bytes as a JSON object of our session, or nothing.
std::optional<Json> parse_datagram(std::string_view bytes, const std::string& session);

// Takes one datagram from the worker into the state. Returns the event lines
// that --plain prints: a status whose state or message changed, a changed
// device list (or any list after a refresh, which the log notes as well), the
// model hint, each command and each rejected recognition.
std::vector<std::string> apply_datagram(ConsoleState& state, const Json& datagram);

enum class KeyAction { none, control, refresh, speak, quit, unknown };

// A key press; changes `wanted` when the key asks for it.
KeyAction apply_key(ConsoleState& state, char key);

// What the console says of a key it does not know; control bytes are shown as \xNN.
std::string unknown_key_line(std::string_view key);

// --plain reads keys as lines: "e", "q", "space" or a single space, ...
std::optional<char> key_of_line(std::string_view line);

// What the demonstration says of itself, first on the screen and in --plain:
// that the speech is synthetic and played into a private virtual microphone,
// and how to run the console for real.
std::vector<std::string> demo_notice(const DemoView& demo);

std::string control_line(const Wanted& wanted);  // "control enabled=true mode=ptt ..."
std::string status_line(const Report& report);   // "status ready Слушаю level=0.12"
std::string devices_line(const std::vector<InputDevice>& devices);
std::string level_text(double level);             // two decimals, ties to even
std::string device_text(const std::optional<std::int64_t>& device);  // "default" or the id
std::string command_path(std::string_view latency_basis);  // "raw" or "timed"

// "status 2" or "signal 9" for a waitpid status.
std::string exit_text(int wait_status);

// The exit status a shell would report for a waitpid status.
int exit_code(int wait_status);

void add_log(ConsoleState& state, std::string line);

// One line of the worker's standard error: the lines of a crash report
// (worker/crash_report.h) are kept whole in `state.crash_report`, up to its
// last line. True when the line was the report's; the caller keeps the others.
bool take_worker_error_line(ConsoleState& state, const std::string& line);

}  // namespace voice::console
