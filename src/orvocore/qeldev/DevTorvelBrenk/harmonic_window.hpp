// Harmonic windows around LO/8, LO/4, LO/2 and LO, on plain C++ values.
#pragma once

#include <cstdint>
#include <optional>

namespace orvo::torvel {

struct HarmonicWindow {
    double low;
    double high;
};

// The first window, in the order LO/8, LO/4, LO/2, LO, that holds the IF (bounds included), each
// window being LO/divisor (real division) plus or minus bandwidth + 20000 kHz. A margin beyond
// 64 bits is an OverflowError.
std::optional<HarmonicWindow> harmonic_window(std::int64_t lo_freq, std::int64_t if_freq,
                                              std::int64_t bandwidth);

}  // namespace orvo::torvel
