// Angle arithmetic of the beam setters, on plain C++ values.
#pragma once

#include <cstdint>

namespace orvo::torvel {

// Phi reduced into 0..359 the host's way: -90 gives 270, 725 gives 5.
std::int64_t reduce_phi(std::int64_t phi);

// The nearest whole value, a tie going to the even neighbour (2.5 -> 2, -1.5 -> -2); NaN and
// infinities come back unchanged.
double round_half_even(double value);

}  // namespace orvo::torvel
