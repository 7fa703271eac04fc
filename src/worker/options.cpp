/*
 * Turns the command line into an Options record, or into the text and exit code with which the
 * program should end. parse_options fills in the default model path, lets CLI11 parse, converts
 * the numbers with whole_number and then checks that a live run has what it needs. Failures in
 * these steps are thrown as CLI11 parse errors, so one handler words them all. The path functions
 * build on each other, from the program's file to its folder to the model beside it.
 */
#include "worker/options.h"

#include <charconv>
#include <limits>
#include <filesystem>
#include <system_error>

#include <CLI/CLI.hpp>

#include "worker/files.h"
#include "worker/program_file.h"
#include "worker/test_fault.h"

namespace voice {
namespace {

constexpr const char* PROGRAM = "voice-worker";
constexpr const char* MODEL_DIR = "models/vosk-model-small-ru-0.22";

// Decimal only: CLI11's own conversion reads "010" as octal and "0x10" as hex.
// A value outside [0, max] is no valid port or process id: a port above 65535
// would wrap to another port, and a negative pid would probe a process group.
int whole_number(const std::string& text, const std::string& option, int max) {
  const char* begin = text.data();
  const char* end = begin + text.size();
  // from_chars does not accept a plus sign, so one is skipped here; "+" alone then leaves nothing
  // and is refused below.
  if (begin != end && *begin == '+') ++begin;
  int value = 0;
  auto [stop, error] = std::from_chars(begin, end, value);
  // The number must reach the end of the text: "80x" and "0x10" stop at the x and are refused,
  // while "010" is read as 10.
  if (begin == end || error != std::errc{} || stop != end) {
    throw CLI::ConversionError(option + ": invalid whole number '" + text + "'");
  }
  if (value < 0 || value > max) {
    throw CLI::ConversionError(option + ": " + text + " is out of range 0 to " + std::to_string(max));
  }
  return value;
}

// Line breaks at the end are dropped and those inside become spaces, so "a\nb\n" gives "a b" and
// the error stays on one line.
std::string one_line(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  for (char& c : text) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  return text;
}

}  // namespace

std::string executable_path() { return utf8_text(program_file()); }

std::string executable_dir() {
  const std::string exe = executable_path();
  return exe.empty() ? exe : utf8_text(utf8_path(exe).parent_path());
}

std::string default_model_path() {
  const std::string dir = executable_dir();
  // Without a program folder the path stays relative, and so depends on the current directory.
  if (dir.empty()) return MODEL_DIR;
  return utf8_text(utf8_path(dir) / MODEL_DIR);
}

ParseOutcome parse_options(const std::vector<std::string>& args) {
  Options options;
  // Must be set before --model is registered, because capture_default_str takes the value for the
  // help text at that moment.
  options.model = default_model_path();
  // Kept as text so that whole_number, not CLI11, does the conversion.
  std::optional<std::string> client_port;
  std::optional<std::string> parent_pid;

  CLI::App app{"Мерцалия — локальное распознавание", PROGRAM};
  app.add_option("--client-port", client_port, "UDP port on 127.0.0.1 where the game receives datagrams")
      ->type_name("INT");
  app.add_option("--session", options.session, "Session token carried by every datagram");
  app.add_option("--parent-pid", parent_pid, "Process id of the owning game")->type_name("INT");
  app.add_option("--model", options.model, "Speech model directory")->type_name("DIR")->capture_default_str();
  app.add_flag("--list-devices", options.list_devices, "Print the input devices as JSON and exit");
  // Each use of the option takes one value and repeated uses add up, so two files need the option
  // twice.
  app.add_option("--diagnostic-wav", options.diagnostic_wav, "Decode a test WAV without opening audio devices")
      ->type_name("WAV")
      ->type_size(1)
      ->allow_extra_args(false)
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
  if (const std::vector<std::string> faults = test_fault_kinds(); !faults.empty()) {
    // Not in the help: it is for the tests alone.
    app.add_option("--test-fault", options.test_fault)->check(CLI::IsMember(faults))->group("");
  }

  ParseOutcome outcome;
  try {
    // CLI11 takes the arguments last first.
    std::vector<std::string> reversed(args.rbegin(), args.rend());
    app.parse(reversed);
    if (client_port) options.client_port = whole_number(*client_port, "--client-port", 65535);
    if (parent_pid) options.parent_pid = whole_number(*parent_pid, "--parent-pid", std::numeric_limits<int>::max());
    const bool live = options.diagnostic_wav.empty() && !options.list_devices;
    // Zero passes whole_number but counts as missing here, so "--client-port 0" is refused in a
    // live run.
    if (live && (options.client_port.value_or(0) == 0 || options.session.empty() ||
                 options.parent_pid.value_or(0) == 0)) {
      throw CLI::ValidationError("client-port, session and parent-pid are required");
    }
  } catch (const CLI::CallForHelp&) {
    // Help is itself a kind of ParseError in CLI11, so its handler has to come first or it would
    // be reported as a usage error.
    outcome.exit_code = 0;
    outcome.out = app.help();
    return outcome;
  } catch (const CLI::ParseError& error) {
    outcome.exit_code = USAGE_EXIT;
    outcome.err = CLI::Formatter().make_usage(&app, PROGRAM) + PROGRAM + ": error: " + one_line(error.what()) + "\n";
    return outcome;
  }
  outcome.options = std::move(options);
  return outcome;
}

ParseOutcome parse_options(int argc, const char* const* argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  return parse_options(args);
}

}  // namespace voice
