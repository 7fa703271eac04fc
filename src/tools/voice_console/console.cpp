/*
 * Turns worker datagrams and key presses into changes of one ConsoleState and into lines of text.
 * Incoming bytes pass parse_datagram, which admits only objects of the current session;
 * apply_datagram then updates the report, hint or log and returns the event lines. In the other
 * direction apply_key edits the wanted state and its result tells the caller what to do next,
 * while control_datagram and request_datagram build the messages. A refresh spans both paths: the
 * key sets refresh_pending and the next status clears it. The worker's error lines go a separate
 * way, through take_worker_error_line.
 */
#include "tools/voice_console/console.h"

#include <sys/wait.h>

#include <algorithm>
#include <cstdio>

#include "common/decimal.h"
#include "worker/crash_report.h"

namespace voice::console {
namespace {

// The worker is trusted, but a malformed field must not end the console.
std::string text_of(const Json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

double real_of(const Json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_number() ? it->get<double>() : 0.0;
}

// A number as the worker wrote it: 260 stays 260, 312.46 stays 312.46.
std::string number_of(const Json& object, const char* key) {
  auto it = object.find(key);
  // A missing or non-numeric field shows as "?", so it cannot be mistaken for a real 0.
  return it != object.end() && it->is_number() ? write_json(*it) : std::string("?");
}

std::vector<InputDevice> devices_of(const Json& object) {
  std::vector<InputDevice> devices;
  auto it = object.find("devices");
  if (it == object.end() || !it->is_array()) return devices;
  for (const auto& entry : *it) {
    if (!entry.is_object()) continue;
    auto id = entry.find("id");
    // The id is what a control datagram sends back to choose a device, so an entry without a
    // whole-number id is dropped. A missing name only leaves the name empty.
    if (id == entry.end() || !id->is_number_integer()) continue;
    devices.push_back({id->get<std::int64_t>(), text_of(entry, "name")});
  }
  return devices;
}

// A folder the user named is theirs to mend; only the worker's own default is
// where scripts/fetch-model puts the model.
std::string model_hint(const std::string& model_path, bool given) {
  std::string where = model_path.empty() ? "" : " from " + model_path;
  if (given) {
    return "The speech model could not be loaded" + where +
           " (given with --model). That folder must hold a Vosk model (am/, conf/, graph/); without --model the "
           "worker loads models/vosk-model-small-ru-0.22 beside it, which scripts/fetch-model fetches.";
  }
  return "The speech model could not be loaded" + where +
         ". Fetch it with scripts/fetch-model (vosk-model-small-ru-0.22 into models/).";
}

// Builds a complete new report and compares it with the previous one to decide which lines to
// return. A field absent from this datagram becomes empty or 0; its old value is not carried over.
std::vector<std::string> apply_status(ConsoleState& state, const Json& datagram) {
  std::vector<std::string> events;
  Report next;
  next.seen = true;
  next.state = text_of(datagram, "state");
  next.message = text_of(datagram, "message");
  next.level = real_of(datagram, "level");
  next.devices = devices_of(datagram);
  next.last_text = text_of(datagram, "last_text");
  next.last_reason = text_of(datagram, "last_reason");

  const Report& last = state.report;
  // The first status gives a line whatever it holds. A change of level alone gives none, so a
  // moving level does not flood the output.
  if (!last.seen || last.state != next.state || last.message != next.message) {
    events.push_back(status_line(next));
  }
  // A pending refresh prints the list even when it is unchanged, so the user sees an answer to the
  // key. The flag must be read here before the next step clears it.
  if (last.devices != next.devices || state.refresh_pending) events.push_back(devices_line(next.devices));
  if (state.refresh_pending) {
    state.refresh_pending = false;
    add_log(state, "refreshed " + devices_line(next.devices));
  }
  // Once set, the hint is not built again, so a worker that repeats the same error in each status
  // yields one hint line.
  if (next.state == "error" && next.message.starts_with(MODEL_FAILURE) && state.hint.empty()) {
    state.hint = model_hint(state.model_path, state.model_given);
    events.push_back("hint " + state.hint);
  }
  // Comes last because `last` refers to state.report, and the comparisons above need the old
  // values.
  state.report = std::move(next);
  return events;
}

std::string rejected_line(const Json& datagram) {
  std::string text = text_of(datagram, "text");
  return text.empty() ? "rejected" : "rejected " + text;
}

std::string command_line(const Json& datagram) {
  return "command " + text_of(datagram, "word") + " id=" + number_of(datagram, "id") +
         " latency_ms=" + number_of(datagram, "latency_ms") +
         " confidence=" + number_of(datagram, "confidence") +
         " path=" + command_path(text_of(datagram, "latency_basis"));
}

// Steps through a ring of the system default followed by the reported devices. With two devices
// the ring has 3 places: stepping by -1 from the default gives (-1 % 3 + 3) % 3 = 2, the last
// device. A wanted device that is no longer reported counts as place 0, so a step forward picks
// the first device. With no devices the choice comes back to the default.
void next_device(ConsoleState& state, int step) {
  std::vector<std::optional<std::int64_t>> choices{std::nullopt};
  for (const auto& device : state.report.devices) choices.emplace_back(device.id);
  auto found = std::find(choices.begin(), choices.end(), state.wanted.device);
  long at = found == choices.end() ? 0 : found - choices.begin();
  long count = static_cast<long>(choices.size());
  state.wanted.device = choices[static_cast<std::size_t>(((at + step) % count + count) % count)];
}

}  // namespace

Json control_datagram(const Wanted& wanted, const std::string& session) {
  Json datagram;
  datagram["type"] = "control";
  datagram["session"] = session;
  datagram["generation"] = wanted.generation;
  datagram["enabled"] = wanted.enabled;
  datagram["mode"] = wanted.mode;
  datagram["ptt"] = wanted.ptt;
  // The key is present even for the default input, as null, so going back to the default is stated
  // outright.
  datagram["device"] = wanted.device ? Json(*wanted.device) : Json(nullptr);
  return datagram;
}

Json request_datagram(std::string_view type, const std::string& session) {
  Json datagram;
  datagram["type"] = std::string(type);
  datagram["session"] = session;
  return datagram;
}

std::optional<Json> parse_datagram(std::string_view bytes, const std::string& session) {
  // The last argument turns exceptions off: malformed bytes give a discarded value, which the next
  // check rejects.
  Json value = Json::parse(bytes.begin(), bytes.end(), nullptr, false);
  if (value.is_discarded() || !value.is_object()) return std::nullopt;
  auto it = value.find("session");
  // The type check must precede get_ref, which throws when the value is not a string.
  if (it == value.end() || !it->is_string() || it->get_ref<const std::string&>() != session) {
    return std::nullopt;
  }
  return value;
}

std::vector<std::string> apply_datagram(ConsoleState& state, const Json& datagram) {
  std::string type = text_of(datagram, "type");
  if (type == "status") return apply_status(state, datagram);
  if (type == "recognition") {
    auto accepted = datagram.find("accepted");
    // Only an explicit false counts as a rejection; true, a missing field or a non-boolean one
    // gives neither a line nor a log entry.
    if (accepted == datagram.end() || !accepted->is_boolean() || accepted->get<bool>()) return {};
    std::string line = rejected_line(datagram);
    add_log(state, line);
    return {line};
  }
  if (type == "command") {
    std::string line = command_line(datagram);
    add_log(state, line);
    return {line};
  }
  return {};
}

KeyAction apply_key(ConsoleState& state, char key) {
  Wanted& wanted = state.wanted;
  switch (key) {
    case 'e':
      wanted.enabled = !wanted.enabled;
      // Talking is a toggle, so it is reset here and on a mode change; otherwise an earlier press
      // would still count as held afterwards.
      wanted.ptt = false;
      return KeyAction::control;
    case 'm':
      wanted.mode = wanted.mode == "ptt" ? "continuous" : "ptt";
      wanted.ptt = false;
      return KeyAction::control;
    case ' ':
      // Outside push-to-talk the space bar changes nothing, so the caller is given no control to
      // send.
      if (wanted.mode != "ptt") return KeyAction::none;
      wanted.ptt = !wanted.ptt;
      return KeyAction::control;
    case 'n':
      next_device(state, 1);
      return KeyAction::control;
    case 'p':
      next_device(state, -1);
      return KeyAction::control;
    case 'g':
      ++wanted.generation;
      return KeyAction::control;
    case 'r':
      // Cleared by the next status to arrive, which then shows and logs its device list.
      state.refresh_pending = true;
      return KeyAction::refresh;
    case 's':
      return state.demo.on ? KeyAction::speak : KeyAction::unknown;
    case 'q':
    case '\x03':  // Ctrl-C, which raw mode delivers as a byte
      return KeyAction::quit;
    case '\r':
    case '\n':
      return KeyAction::none;
    default:
      return KeyAction::unknown;
  }
}

std::string unknown_key_line(std::string_view key) {
  // Bytes of an escape sequence (an arrow key) must not reach the terminal as such.
  std::string shown;
  for (char c : key) {
    // Plain char may be signed, which would make bytes from 0x80 up negative and so look like
    // control bytes. As unsigned they pass unchanged, so UTF-8 letters stay readable, while an
    // arrow key's ESC [ A is shown as \x1b[A.
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte != 0x7F) {
      shown += c;
    } else {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\x%02x", byte);
      shown += escaped;
    }
  }
  return "unknown key \"" + shown + "\"; keys: " + std::string(KEYS_HELP);
}

std::optional<char> key_of_line(std::string_view line) {
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
  // Tested before the trimming below, which would reduce a lone space to an empty line.
  if (line == " " || line == "space") return ' ';
  while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
  while (!line.empty() && line.back() == ' ') line.remove_suffix(1);
  // Exactly one byte must remain: "  e " gives 'e', while "quit", an empty line or a letter of
  // several UTF-8 bytes gives nothing.
  if (line.size() == 1) return line.front();
  return std::nullopt;
}

std::string device_text(const std::optional<std::int64_t>& device) {
  return device ? std::to_string(*device) : std::string("default");
}

std::vector<std::string> demo_notice(const DemoView& demo) {
  std::string what = demo.synthetic_speech ? "synthetic speech" : demo.spoken;
  std::string model = demo.model.empty() ? "a synthetic model" : "the model " + demo.model;
  std::string for_real;
  // A recording paired with the synthetic model comes first, since its warning matters more than
  // the advice on running for real.
  if (!demo.synthetic_speech && demo.model.empty()) {
    // The synthetic model knows tones, not voices: a recording would come out as nonsense.
    for_real = "The synthetic model understands only the demonstration's synthetic speech, not a voice: expect "
               "nonsense. Fetch the speech model with scripts/fetch-model (--play then uses it) or pass --model DIR";
  } else if (demo.missing_model.empty()) {
    for_real = "For real: run scripts/run without --demo, with a microphone";
  } else {
    for_real = "For real: the speech model is not in " + demo.missing_model +
               "; fetch it with scripts/fetch-model, then run scripts/run with a microphone";
  }
  return {"DEMONSTRATION: " + what + " played into a private virtual microphone, heard with " + model, for_real};
}

std::string control_line(const Wanted& wanted) {
  return std::string("control enabled=") + (wanted.enabled ? "true" : "false") +
         " mode=" + wanted.mode + " ptt=" + (wanted.ptt ? "true" : "false") +
         " device=" + device_text(wanted.device) +
         " generation=" + std::to_string(wanted.generation);
}

std::string level_text(double level) {
  char text[32];
  std::snprintf(text, sizeof text, "%.2f", round_half_even(level, 2));
  return text;
}

std::string status_line(const Report& report) {
  return "status " + report.state + " " + report.message + " level=" + level_text(report.level);
}

std::string devices_line(const std::vector<InputDevice>& devices) {
  // Made an array explicitly, so that no devices are written as [] and not as null.
  Json list = Json::array();
  for (const auto& device : devices) {
    Json entry;
    entry["id"] = device.id;
    entry["name"] = device.name;
    list.push_back(std::move(entry));
  }
  return "devices " + write_json(list);
}

std::string command_path(std::string_view latency_basis) {
  // Only an exact match is raw; any other text, including the empty string of a missing field, is
  // reported as timed.
  return latency_basis == RAW_BASIS ? "raw" : "timed";
}

std::string exit_text(int wait_status) {
  if (WIFSIGNALED(wait_status)) return "signal " + std::to_string(WTERMSIG(wait_status));
  return "status " + std::to_string(WEXITSTATUS(wait_status));
}

// Exit status 2 stays 2, and a worker ended by signal 15 gives 128 + 15 = 143.
int exit_code(int wait_status) {
  if (WIFSIGNALED(wait_status)) return 128 + WTERMSIG(wait_status);
  return WEXITSTATUS(wait_status);
}

void add_log(ConsoleState& state, std::string line) {
  state.log.push_back(std::move(line));
  while (state.log.size() > LOG_LIMIT) state.log.pop_front();
}

// The stored lines themselves are the state: empty means no report yet, a last line equal to the
// end marker means it is complete, and anything else means it is still open. A new begin marker
// discards the earlier report and starts again.
bool take_worker_error_line(ConsoleState& state, const std::string& line) {
  std::vector<std::string>& report = state.crash_report;
  if (line == CRASH_REPORT_BEGIN) {
    report = {line};
    return true;
  }
  if (report.empty() || report.back() == CRASH_REPORT_END) return false;
  // A report cut off before its end (the worker was killed meanwhile) stays bounded.
  if (report.size() < LOG_LIMIT) report.push_back(line);
  // Lines beyond the limit are dropped but still claimed as the report's, so the caller does not
  // treat them as ordinary error output.
  return true;
}

}  // namespace voice::console
