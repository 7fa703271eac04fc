// Decimal rounding of reported reals: to the nearest value with the given
// number of decimals, from the exact stored double, an exact tie going to the
// even last digit (0.125 -> 0.12, 0.375 -> 0.38).
#pragma once

namespace voice {

double round_half_even(double value, int decimals);

}  // namespace voice
