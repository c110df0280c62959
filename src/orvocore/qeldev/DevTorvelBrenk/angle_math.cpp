/*
 * Implements the declared helpers with plain arithmetic on 64-bit integers and doubles.
 */
#include "angle_math.hpp"

#include <cmath>

namespace orvo::torvel {

std::int64_t reduce_phi(std::int64_t phi) {
    // C++ keeps the dividend's sign here: -90 % 360 is -90, which is then lifted to 270.
    std::int64_t rest = phi % 360;
    return rest < 0 ? rest + 360 : rest;
}

double round_half_even(double value) {
    if (!std::isfinite(value)) return value;
    double below = std::floor(value);
    double fraction = value - below;  // exact for every double
    if (fraction > 0.5) return below + 1.0;
    if (fraction < 0.5) return below;
    return std::fmod(below, 2.0) == 0.0 ? below : below + 1.0;
}

}  // namespace orvo::torvel
