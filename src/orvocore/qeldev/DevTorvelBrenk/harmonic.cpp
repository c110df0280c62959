// Harmonic check of a frequency plan; sends nothing.
#include <optional>
#include <string>

#include "harmonic_window.hpp"
#include "platform/text_format.hpp"
#include "platform/typed_arguments.hpp"
#include "torvel_brenk.hpp"

namespace orvo::torvel {

// Non-integer arguments raise through int_argument before any window is computed.
py::object check_harmonic(py::object self, py::object lo_freq, py::object if_freq,
                          py::object bandwidth) {
    std::int64_t lo = int_argument(lo_freq, "lo_freq");
    std::int64_t if_khz = int_argument(if_freq, "if_freq");
    std::int64_t bw = int_argument(bandwidth, "bandwidth");

    py::object ret_type = global("RetType");
    std::optional<HarmonicWindow> hit = harmonic_window(lo, if_khz, bw);
    // With no hit, the result carries data False and no message, and nothing is logged.
    if (!hit) return ret_type(py::arg("data") = false);

    // Example: lo 21000000 and bandwidth 100000 give a margin of 120000. LO/8 spans 2505000 to
    // 2745000, and LO/4 spans 5130000 to 5370000, so an IF of 5200000 hits LO/4.
    std::string message = "Harmonic warning <LO:" + std::to_string(lo) +
                          ",IF:" + std::to_string(if_khz) + "> by IF range: (" +
                          format_float(hit->low) + ", " + format_float(hit->high) + ")";
    py::object ret = ret_type(py::arg("msg") = message, py::arg("data") = true);
    // Logs the record's RetMsg, which is the message built above.
    device_logger(self).warning(py::str(ret.attr("RetMsg")));
    return ret;
}

}  // namespace orvo::torvel
