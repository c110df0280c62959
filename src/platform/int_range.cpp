/*
 * Converts host ints to long long, with overflow detected separately from real errors.
 */
#include "platform/int_range.hpp"

#include <string>

#include "platform/host.hpp"

namespace orvo {

std::optional<long long> fitting_long_long(py::handle value) {
    if (!PyLong_Check(value.ptr()))
        throw py::type_error("an integer is required, not " + type_name(value));
    int overflow = 0;
    long long n = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
    // On overflow n is -1 with no error pending, so the result is reported as nothing.
    if (overflow != 0) return std::nullopt;
    if (n == -1 && PyErr_Occurred()) throw py::error_already_set();
    return n;
}

long long int_in_range(py::handle value, long long low, long long high, const char* what) {
    std::optional<long long> n = fitting_long_long(value);
    // A value too large for long long fails like one outside the bounds: int_in_range(2**70, 0,
    // 10, "count") raises "count out of range".
    if (!n || *n < low || *n > high) {
        PyErr_SetString(PyExc_OverflowError, (std::string(what) + " out of range").c_str());
        throw py::error_already_set();
    }
    return *n;
}

}  // namespace orvo
