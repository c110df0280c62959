#include "harmonic_window.hpp"

#include <cmath>
#include <iterator>
#include <stdexcept>

namespace orvo::torvel {

namespace {

const std::int64_t guard_khz = 20000;
const int divisors[] = {8, 4, 2, 1};
const double two_pow_63 = 9223372036854775808.0;

// bound <= value and value <= bound, compared exactly as the host compares a float with an int
// (a conversion of the int to double could round it).
bool at_most(double bound, std::int64_t value) {
    if (std::isnan(bound) || bound >= two_pow_63) return false;
    if (bound < -two_pow_63) return true;
    return static_cast<std::int64_t>(std::ceil(bound)) <= value;
}

bool at_least(double bound, std::int64_t value) {
    if (std::isnan(bound) || bound < -two_pow_63) return false;
    if (bound >= two_pow_63) return true;
    return static_cast<std::int64_t>(std::floor(bound)) >= value;
}

}  // namespace

std::optional<HarmonicWindow> harmonic_window(std::int64_t lo_freq, std::int64_t if_freq,
                                              std::int64_t bandwidth) {
    std::int64_t margin = 0;
    if (__builtin_add_overflow(bandwidth, guard_khz, &margin))
        throw std::overflow_error("bandwidth is too large");
    // Division by a power of two is exact, so this is the host's true division of the int.
    HarmonicWindow windows[std::size(divisors)];
    for (std::size_t i = 0; i < std::size(divisors); ++i) {
        double centre = static_cast<double>(lo_freq) / divisors[i];
        windows[i] = {centre - static_cast<double>(margin), centre + static_cast<double>(margin)};
    }
    for (const HarmonicWindow& w : windows)
        if (at_most(w.low, if_freq) && at_least(w.high, if_freq)) return w;
    return std::nullopt;
}

}  // namespace orvo::torvel
