// Harmonic check: is the IF inside a window around LO/8, LO/4, LO/2 or LO?
#include <string>

#include "converter.hpp"
#include "platform/numbers.hpp"
#include "platform/result.hpp"
#include "platform/text_format.hpp"

namespace orvo::converter {

namespace {
const long harmonic_guard_khz = 20000;
const long harmonic_divisors[] = {8, 4, 2, 1};
}  // namespace

py::object get_harmonic(py::object self, py::object freq_ud, py::object freq_if,
                        py::object bandwidth) {
    freq_ud = require_real(freq_ud, "freq_ud");
    freq_if = require_real(freq_if, "freq_if");
    bandwidth = require_real(bandwidth, "bandwidth");

    // Host arithmetic: exact on integers, doubles as soon as a real takes part.
    py::object margin = bandwidth + py::int_(harmonic_guard_khz);
    for (long divisor : harmonic_divisors) {
        py::object centre = freq_ud / py::int_(divisor);
        py::object lower = centre - margin;
        py::object upper = centre + margin;
        if (!(lower <= freq_if && freq_if <= upper)) continue;

        std::string msg = "Harmonic warning <LO:" + int_text(host_int(freq_ud)) +
                          ",IF:" + int_text(host_int(freq_if)) + "> by IF range: (" +
                          format_float(lower.cast<double>()) + ", " +
                          format_float(upper.cast<double>()) + ")";
        py::object ret = make_ret("OK", msg);
        ret.attr("RetData") = true;
        device_logger(self).warning(msg);
        return ret;
    }
    return make_ret_data(py::bool_(false));
}

}  // namespace orvo::converter
