#include "common/decimal.h"

#include <cmath>
#include <ios>
#include <locale>
#include <sstream>
#include <string>

namespace voice {

// Streams in the classic locale format and read reals the same way whatever
// the process's locale, and round from the exact binary value, ties to even,
// on every C library we build for. (std::to_chars for doubles would do as well,
// but macOS's libc++ has it only from 13.3 on.)
std::string format_double(double value, std::ios_base::fmtflags format, int precision) {
  std::ostringstream text;
  text.imbue(std::locale::classic());
  text.flags(format);
  text.precision(precision);
  text << value;
  return text.str();
}

double parse_double(const std::string& text) {
  std::istringstream in(text);
  in.imbue(std::locale::classic());
  double value = 0.0;
  in >> value;
  return value;
}

double round_half_even(double value, int decimals) {
  if (!std::isfinite(value)) return value;
  const double rounded = parse_double(format_double(value, std::ios_base::fixed, decimals));
  return rounded == 0.0 ? 0.0 : rounded;
}

std::string shortest_scientific(double value) {
  // 17 significant digits always read back as the same double.
  for (int precision = 0; precision < 16; ++precision) {
    std::string text = format_double(value, std::ios_base::scientific, precision);
    if (parse_double(text) == value) return text;
  }
  return format_double(value, std::ios_base::scientific, 16);
}

}  // namespace voice
