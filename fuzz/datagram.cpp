// Bytes from the socket, as the worker reads them: at most one buffer, parsed,
// checked for the session and sorted by type into control, refresh_devices,
// shutdown or dropped. Whatever arrives, reading never throws, a dropped
// datagram leaves the worker's control state exactly as it was, and an accepted
// control reads back the same after a trip through the worker's own writer.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "common/json_writer.h"
#include "worker/datagram.h"

namespace {

using voice::ControlReading;
using voice::Json;

const std::string SESSION = "fuzz-session";

// The part of the worker that an incoming datagram may change.
struct ControlState {
  std::int64_t generation = 3;
  bool enabled = true;
  std::string mode = "ptt";
  bool ptt = true;
  std::optional<int> device = 2;
  int last_control_stamps = 0;
  bool running = true;
  int refreshes = 0;

  bool operator==(const ControlState&) const = default;
};

[[noreturn]] void broken(const char* what) {
  std::fputs(what, stderr);
  std::fputc('\n', stderr);
  std::abort();
}

bool all_numbers_finite(const Json& value) {
  if (value.is_number_float()) return std::isfinite(value.get<double>());
  if (value.is_structured()) {
    for (const Json& element : value) {
      if (!all_numbers_finite(element)) return false;
    }
  }
  return true;
}

// The acceptance rules and the control table, applied to `state` as the main
// loop applies them; returns false when the datagram was dropped.
bool apply(std::string_view bytes, ControlState& state) {
  std::optional<Json> message = voice::parse_object(bytes);
  if (!message) return false;
  if (!message->is_object()) broken("parse_object gave something other than an object");
  if (!voice::has_session(*message, SESSION)) return false;
  const std::string type = voice::message_type(*message);
  if (type == "shutdown") {
    state.running = false;
    return true;
  }
  if (type == "refresh_devices") {
    ++state.refreshes;
    return true;
  }
  if (type != "control") return false;

  const std::optional<std::int64_t> generation = voice::control_generation(*message);
  const std::optional<ControlReading> reading = voice::read_control(*message);
  if (generation.has_value() != reading.has_value()) broken("control_generation and read_control disagree");
  if (!generation || *generation < state.generation) return false;
  if (reading->request.generation != *generation) broken("read_control changed the generation");
  ++state.last_control_stamps;
  const voice::ControlRequest& wanted = reading->request;
  if (wanted.mode != "continuous" && wanted.mode != "ptt") broken("mode outside continuous/ptt");
  if (!reading->device_valid) {
    if (wanted.device) broken("an invalid device was still read as one");
    return true;
  }
  state.generation = wanted.generation;
  state.enabled = wanted.enabled;
  state.mode = wanted.mode;
  state.ptt = wanted.ptt;
  state.device = wanted.device;

  // The worker's writer must give back what the game sent.
  if (all_numbers_finite(*message)) {
    const std::optional<Json> again = voice::parse_object(voice::write_json(*message));
    if (!again || *again != *message) broken("write_json does not read back as the same object");
    const std::optional<ControlReading> reread = voice::read_control(*again);
    if (!reread || reread->request.generation != wanted.generation || reread->request.enabled != wanted.enabled ||
        reread->request.mode != wanted.mode || reread->request.ptt != wanted.ptt ||
        reread->request.device != wanted.device) {
      broken("a control reads differently after write_json");
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The reader drops a longer datagram whole.
  if (size > voice::DATAGRAM_BYTES) return 0;
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  ControlState state;
  const ControlState before = state;
  if (!apply(bytes, state) && !(state == before)) broken("a dropped datagram changed the worker");
  return 0;
}
