// Reading the fields of a decoder hypothesis or token: an absent key, or a value
// of another JSON type, reads as the empty string or 0, as the decoder's own
// defaults say.
#pragma once

#include <string>

#include "common/json_writer.h"

namespace voice {

inline std::string string_at(const Json& object, const char* key) {
  if (!object.is_object()) return {};
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

inline double number_at(const Json& object, const char* key) {
  if (!object.is_object()) return 0.0;
  auto it = object.find(key);
  return it != object.end() && it->is_number() ? it->get<double>() : 0.0;
}

}  // namespace voice
