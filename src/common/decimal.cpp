#include "common/decimal.h"

#include <charconv>
#include <cmath>
#include <locale>
#include <sstream>
#include <string>

namespace voice {

double round_half_even(double value, int decimals) {
  if (!std::isfinite(value)) return value;
  // to_chars with a precision rounds the exact binary value correctly, ties to even.
  char buffer[512];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, decimals);
  // Read back through a stream in the classic locale: libc++'s from_chars takes
  // no doubles, and strtod would follow a decimal comma of the process's locale.
  std::istringstream text(std::string(buffer, end));
  text.imbue(std::locale::classic());
  double rounded = 0.0;
  text >> rounded;
  return rounded == 0.0 ? 0.0 : rounded;
}

}  // namespace voice
