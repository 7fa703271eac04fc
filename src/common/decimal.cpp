#include "common/decimal.h"

#include <charconv>
#include <cmath>

namespace voice {

double round_half_even(double value, int decimals) {
  if (!std::isfinite(value)) return value;
  // to_chars with a precision rounds the exact binary value correctly, ties to even.
  char buffer[512];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, decimals);
  double rounded = 0.0;
  std::from_chars(buffer, end, rounded);
  return rounded == 0.0 ? 0.0 : rounded;
}

}  // namespace voice
