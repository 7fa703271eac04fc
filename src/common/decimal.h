// Decimal rounding of reported reals: to the nearest value with the given
// number of decimals, from the exact stored double, an exact tie going to the
// even last digit (0.125 -> 0.12, 0.375 -> 0.38).
#pragma once

#include <ios>
#include <string>

namespace voice {

double round_half_even(double value, int decimals);

// A finite real in the classic locale's printf form with `precision` digits
// after the point ("1.25e+02" scientific, "125.00" fixed), correctly rounded.
std::string format_double(double value, std::ios_base::fmtflags format, int precision);
double parse_double(const std::string& text);

// The fewest significant digits that read back as `value`, in scientific form
// with at least two exponent digits: "1.2345e+02", "5e-01".
std::string shortest_scientific(double value);

}  // namespace voice
