// The datagram protocol with the game, as pure functions: what the worker
// writes (status, recognition, command) and how it reads what arrives
// (JSON objects, the truth rule, whole numbers, the wanted state of a control).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/json_writer.h"

namespace voice {

constexpr std::size_t DATAGRAM_BYTES = 16384;  // a longer datagram is dropped whole
constexpr int DATAGRAMS_PER_PASS = 30;
// Arrays and objects nested deeper than this are refused before parsing, so
// that no code on the datagram path recurses as deep as a sender likes.
constexpr int MAX_NESTING = 32;

// The game's flags: false, null, zero, "", [] and {} are false, everything else true.
bool truthy(const Json& value);

// A JSON number with no fractional part (5.0 counts as 5) that fits 64 bits.
std::optional<std::int64_t> whole_number(const Json& value);

// The datagram's bytes as a JSON object, or nothing for anything else
// (invalid JSON, invalid UTF-8, nesting deeper than MAX_NESTING, an array, a string...).
std::optional<Json> parse_object(std::string_view bytes);

bool has_session(const Json& message, const std::string& session);

// "type" when it is a string, else "".
std::string message_type(const Json& message);

// The state a control asks for, read by the control table. `device` absent
// means the system's default input.
struct ControlRequest {
  std::int64_t generation = 0;
  bool enabled = false;
  std::string mode = "continuous";
  bool ptt = false;
  std::optional<int> device;
};

// Nothing when "generation" is not a whole number. `device_valid` is false when
// "device" is neither null nor a whole number that fits a device id.
struct ControlReading {
  ControlRequest request;
  bool device_valid = true;
};
std::optional<ControlReading> read_control(const Json& message);

// The generation of a control, or nothing when it is not a whole number.
std::optional<std::int64_t> control_generation(const Json& message);

// Worker to game. Each payload lacks "session" and "generation": `seal` adds them.
Json status_payload(const std::string& state, const std::string& message, double level, const Json& devices,
                    const std::string& last_text, const std::string& last_reason);
// `result` is a SpellResult as JSON; absent keys take the protocol's defaults.
Json recognition_payload(const Json& result);
Json command_payload(const Json& result, std::int64_t id, std::int64_t recognized_at_ms);
// The datagram's bytes: always valid UTF-8, whatever text the payload carries.
std::string seal(Json payload, const std::string& session, std::int64_t generation);

// The control that the guardian defers when the game has gone silent.
Json disabling_control(const std::string& session, std::int64_t generation, const std::string& mode,
                       std::optional<int> device);

}  // namespace voice
