/*
 * Translates between JSON datagrams and the values the worker acts on. Incoming bytes pass
 * parse_object() first, then the field readers, which answer a missing or unfit value with a
 * default, an empty result or a flag. Outgoing payloads are built without session and generation,
 * which seal() adds before it serialises them. disabling_control() instead writes a complete
 * control in the form read_control() accepts.
 */
#include "worker/datagram.h"

#include <cmath>
#include <limits>

#include "worker/utf8.h"

namespace voice {
namespace {

constexpr const char* DEFAULT_LATENCY_BASIS = "acoustic word-end estimate";

// The fallback covers an absent key only; a present value of the wrong type, null included, makes
// get() throw.
template <typename T>
T value_or(const Json& object, const char* key, T fallback) {
  auto it = object.find(key);
  if (it == object.end()) return fallback;
  return it->template get<T>();
}

// A scan of the bytes, not of a parsed tree: false as soon as arrays and
// objects open more than MAX_NESTING deep outside strings.
bool nesting_within_limit(std::string_view bytes) {
  int depth = 0;
  bool in_string = false, escaped = false;
  for (char c : bytes) {
    if (in_string) {
      // The character after a backslash is skipped, so an escaped quote does not end the string
      // and brackets behind it stay uncounted.
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > MAX_NESTING) return false;
    } else if (c == ']' || c == '}') {
      // May drop below zero on an unmatched closer; the parser rejects such input at that very
      // point.
      --depth;
    }
  }
  return true;
}

}  // namespace

// Zero, null and empty strings, arrays or objects are false; the strings "false" and "0" are true.
bool truthy(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null: return false;
    case Json::value_t::boolean: return value.get<bool>();
    case Json::value_t::number_integer: return value.get<std::int64_t>() != 0;
    case Json::value_t::number_unsigned: return value.get<std::uint64_t>() != 0;
    case Json::value_t::number_float: return value.get<double>() != 0.0;
    case Json::value_t::string: return !value.get_ref<const std::string&>().empty();
    case Json::value_t::array:
    case Json::value_t::object: return !value.empty();
    default: return true;
  }
}

// Accepts 3 and 3.0 alike; 3.5, true and "3" give nothing.
std::optional<std::int64_t> whole_number(const Json& value) {
  switch (value.type()) {
    case Json::value_t::number_integer: return value.get<std::int64_t>();
    case Json::value_t::number_unsigned: {
      auto n = value.get<std::uint64_t>();
      if (n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
      return static_cast<std::int64_t>(n);
    }
    case Json::value_t::number_float: {
      double d = value.get<double>();
      // 2^63 itself does not fit; every double below it that is whole does.
      if (!std::isfinite(d) || std::trunc(d) != d || d < -9223372036854775808.0 || d >= 9223372036854775808.0)
        return std::nullopt;
      return static_cast<std::int64_t>(d);
    }
    default: return std::nullopt;
  }
}

std::optional<Json> parse_object(std::string_view bytes) {
  // Must come before the parse, so that no tree deeper than the limit is ever built.
  if (!nesting_within_limit(bytes)) return std::nullopt;
  // The last argument turns exceptions off: malformed text yields a discarded value, tested below.
  Json value = Json::parse(bytes.begin(), bytes.end(), nullptr, false);
  if (value.is_discarded() || !value.is_object()) return std::nullopt;
  return value;
}

bool has_session(const Json& message, const std::string& session) {
  auto it = message.find("session");
  return it != message.end() && it->is_string() && it->get_ref<const std::string&>() == session;
}

std::string message_type(const Json& message) {
  auto it = message.find("type");
  // The empty string matches no branch in Worker::control(), so such a message is ignored.
  if (it == message.end() || !it->is_string()) return "";
  return it->get<std::string>();
}

std::optional<std::int64_t> control_generation(const Json& message) {
  auto it = message.find("generation");
  if (it == message.end()) return std::nullopt;
  return whole_number(*it);
}

// Only a missing or unfit generation refuses the whole message. A bad device is flagged instead,
// so that Worker::control() can still count the control for its watchdog.
std::optional<ControlReading> read_control(const Json& message) {
  auto generation = control_generation(message);
  if (!generation) return std::nullopt;
  ControlReading reading;
  ControlRequest& request = reading.request;
  request.generation = *generation;
  auto flag = [&](const char* key) {
    auto it = message.find(key);
    return it != message.end() && truthy(*it);
  };
  request.enabled = flag("enabled");
  request.ptt = flag("ptt");
  // An absent mode keeps the request's default, while a present one that is not exactly
  // "continuous", even a non-string, becomes "ptt".
  if (auto it = message.find("mode"); it != message.end())
    request.mode = (it->is_string() && it->get_ref<const std::string&>() == "continuous") ? "continuous" : "ptt";
  // Absent and null both leave the device unset, which open_input() takes as the default input.
  if (auto it = message.find("device"); it != message.end() && !it->is_null()) {
    auto id = whole_number(*it);
    // Checked before the narrowing cast, which would otherwise turn a large id into a different
    // one.
    if (id && *id >= std::numeric_limits<int>::min() && *id <= std::numeric_limits<int>::max())
      request.device = static_cast<int>(*id);
    else
      reading.device_valid = false;
  }
  return reading;
}

Json status_payload(const std::string& state, const std::string& message, double level, const Json& devices,
                    const std::string& last_text, const std::string& last_reason) {
  Json out;
  out["type"] = "status";
  out["state"] = state;
  out["message"] = message;
  out["level"] = level;
  out["devices"] = devices.is_array() ? devices : Json::array();
  out["last_text"] = last_text;
  out["last_reason"] = last_reason;
  return out;
}

Json recognition_payload(const Json& result) {
  Json out;
  out["type"] = "recognition";
  out["accepted"] = value_or<bool>(result, "accepted", false);
  out["text"] = value_or<std::string>(result, "text", "");
  out["reason"] = value_or<std::string>(result, "reason", "");
  // Copied as it stands, whatever its JSON type.
  out["confidence"] = result.contains("confidence") ? result["confidence"] : Json(0.0);
  return out;
}

// Word, latency and confidence are required: at() throws when one is missing. Only the last two
// fields have defaults.
Json command_payload(const Json& result, std::int64_t id, std::int64_t recognized_at_ms) {
  Json out;
  out["type"] = "command";
  out["id"] = id;
  out["word"] = result.at("word");
  out["recognized_at_ms"] = recognized_at_ms;
  out["latency_ms"] = result.at("latency_ms");
  out["confidence"] = result.at("confidence");
  out["latency_basis"] = value_or<std::string>(result, "latency_basis", DEFAULT_LATENCY_BASIS);
  out["confidence_available"] = value_or<bool>(result, "confidence_available", true);
  return out;
}

// Overwrites any session or generation already in the payload.
std::string seal(Json payload, const std::string& session, std::int64_t generation) {
  payload["session"] = session;
  payload["generation"] = generation;
  // JSON's own characters are ASCII, so any ill-formed byte lies inside a string.
  return valid_utf8(write_json(payload));
}

Json disabling_control(const std::string& session, std::int64_t generation, const std::string& mode,
                       std::optional<int> device) {
  Json out;
  out["type"] = "control";
  out["session"] = session;
  out["generation"] = generation;
  out["enabled"] = false;
  out["mode"] = mode;
  out["ptt"] = false;
  out["device"] = device ? Json(*device) : Json(nullptr);
  return out;
}

}  // namespace voice
