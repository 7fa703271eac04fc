/*
 * Turns a Json tree into text by recursion, with every call appending to the one string that
 * write_json creates. Object keys and string values share the same escaping. Reals go to
 * format_real, which takes the shortest digits that read back as the same double and only moves
 * the point or writes an exponent, so it never rounds again.
 */
#include "common/json_writer.h"

#include "common/decimal.h"

#include <cmath>
#include <cstdio>

namespace voice {
namespace {

void append_string(std::string& out, const std::string& text) {
  out += '"';
  // Read as unsigned char so that UTF-8 bytes from 0x80 up pass through unchanged; as a signed
  // char they would be negative and fall under the 0x20 test.
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          char escaped[8];
          std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
          out += escaped;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
}

void append_value(std::string& out, const Json& value) {
  switch (value.type()) {
    case Json::value_t::null: out += "null"; break;
    case Json::value_t::boolean: out += value.get<bool>() ? "true" : "false"; break;
    case Json::value_t::number_integer: out += std::to_string(value.get<std::int64_t>()); break;
    case Json::value_t::number_unsigned: out += std::to_string(value.get<std::uint64_t>()); break;
    case Json::value_t::number_float: out += format_real(value.get<double>()); break;
    case Json::value_t::string: append_string(out, value.get_ref<const std::string&>()); break;
    case Json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& element : value) {
        if (!first) out += ", ";
        first = false;
        append_value(out, element);
      }
      out += ']';
      break;
    }
    case Json::value_t::object: {
      out += '{';
      bool first = true;
      for (const auto& [key, element] : value.items()) {
        if (!first) out += ", ";
        first = false;
        append_string(out, key);
        out += ": ";
        append_value(out, element);
      }
      out += '}';
      break;
    }
    // Neither has a JSON text form; null keeps the surrounding array or object valid.
    case Json::value_t::binary:
    case Json::value_t::discarded: out += "null"; break;
  }
}

}  // namespace

std::string format_real(double value) {
  // JSON has no NaN or infinity; nothing we produce should hold one.
  if (!std::isfinite(value)) return "null";

  // Shortest round-trip digits with their decimal exponent, e.g. "1.2345e+02".
  const std::string scientific = shortest_scientific(value);
  const auto e_at = scientific.find('e');
  // std::stoi accepts the sign and leading zeros: "+02" gives 2, "-05" gives -5.
  const int exponent = std::stoi(scientific.substr(e_at + 1));
  std::string mantissa = scientific.substr(0, e_at);
  const bool negative = mantissa.front() == '-';
  if (negative) mantissa.erase(0, 1);
  std::string digits;
  for (char c : mantissa)
    if (c != '.') digits += c;

  // Built by appending only: gcc 12 at -O3 warns falsely (-Wrestrict) on
  // `"literal" + std::string` here.
  std::string out = negative ? "-" : "";
  // 1e16 has the digit "1" and exponent 16, so it becomes "1e+16"; a single digit gets no point.
  if (exponent < -4 || exponent > 15) {
    out += digits.front();
    if (digits.size() > 1) {
      out += '.';
      out.append(digits, 1);
    }
    char exp_text[16];
    std::snprintf(exp_text, sizeof exp_text, "e%c%02d", exponent < 0 ? '-' : '+', std::abs(exponent));
    return out.append(exp_text);
  }
  // 0.00012 arrives as "1.2e-04": three zeros follow the point, then "12".
  if (exponent < 0) return out.append("0.").append(static_cast<std::size_t>(-exponent - 1), '0').append(digits);
  // The point goes after exponent + 1 digits. 123.45 has digits "12345" and exponent 2, so it
  // splits after three; 20 has digit "2" and exponent 1, so one zero is padded and ".0" keeps it a
  // real.
  const std::size_t integer_digits = static_cast<std::size_t>(exponent) + 1;
  if (digits.size() <= integer_digits) return out.append(digits).append(integer_digits - digits.size(), '0').append(".0");
  return out.append(digits, 0, integer_digits).append(".").append(digits, integer_digits);
}

std::string write_json(const Json& value) {
  std::string out;
  append_value(out, value);
  return out;
}

}  // namespace voice
