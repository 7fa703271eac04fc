// The one JSON writer for every byte the worker prints or sends.
//
// Output rules: one line, keys in insertion order, ", " and ": " as separators,
// UTF-8 written as itself (never \u-escaped), whole numbers without a point,
// reals in the shortest form that reads back as the same double and always
// with a fraction or an exponent (0.0, 0.35, 20.0, 1e-05, 1e+16).
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace voice {

// Records keep their keys in the order they were set.
using Json = nlohmann::ordered_json;

std::string write_json(const Json& value);

// Shortest round-trip text of a real: plain notation for decimal exponents
// from -4 to 15, exponent notation (at least two exponent digits) outside.
std::string format_real(double value);

}  // namespace voice
