#include "calibration/calibration.hpp"
#include "platform/numbers.hpp"

namespace orvo::tables {

py::str prefixed(const char* prefix, py::handle number) {
    return py::str(std::string(prefix) + py::str(number).cast<std::string>());
}

// The host's int() truncates toward zero and never writes "-0"; an integer gain is
// multiplied exactly.
py::str record_key(py::handle channel, py::handle gain, py::handle phase) {
    py::object code = host_int(gain * py::int_(10));
    return py::str(py::str(channel).cast<std::string>() + "_" + py::str(code).cast<std::string>() +
                   "_" + py::str(phase).cast<std::string>());
}

}  // namespace orvo::tables
