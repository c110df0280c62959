#include <cmath>
#include <string>

#include "calibration/calibration.hpp"
#include "platform/host.hpp"
#include "platform/numbers.hpp"

namespace orvo::tables {

namespace {

// The decimal text of a plain host int that fits 64 bits.
bool small_int_text(py::handle value, std::string& out) {
    if (!PyLong_CheckExact(value.ptr())) return false;
    int overflow = 0;
    long long n = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
    if (overflow != 0 || (n == -1 && PyErr_Occurred())) {
        PyErr_Clear();
        return false;
    }
    out = std::to_string(n);
    return true;
}

// int(gain * 10) in decimal for a plain float or small int gain.
bool gain_code_text(py::handle gain, std::string& out) {
    if (PyFloat_CheckExact(gain.ptr())) {
        double scaled = PyFloat_AS_DOUBLE(gain.ptr()) * 10;
        if (!(std::fabs(scaled) < 9e18)) return false;  // NaN, infinities, big values
        out = std::to_string(static_cast<long long>(scaled));
        return true;
    }
    std::string text;
    if (!small_int_text(gain, text)) return false;
    long long n = PyLong_AsLongLong(gain.ptr());
    if (n > 900000000000000000LL || n < -900000000000000000LL) return false;
    out = std::to_string(n * 10);
    return true;
}

}  // namespace

py::str prefixed(const char* prefix, py::handle number) {
    std::string digits;
    if (small_int_text(number, digits)) return py::str(prefix + digits);
    return py::str(std::string(prefix) + py::str(number).cast<std::string>());
}

py::list key_pair(py::object first, py::object second) {
    py::list out;
    out.append(first);
    out.append(second);
    return out;
}

py::list chain_group_keys(py::handle num_board, py::handle num_ic_per_board) {
    py::list keys;
    py::object count = num_board * num_ic_per_board;
    std::string text;
    if (small_int_text(count, text)) {  // range() of a plain int, counted in C++
        long long n = PyLong_AsLongLong(count.ptr());
        for (long long g = 1; g <= n; ++g) keys.append(py::str("BOARD_" + std::to_string(g)));
        return keys;
    }
    for (auto g : host_attr("builtins", "range")(num_board * num_ic_per_board))
        keys.append(prefixed("BOARD_", g + py::int_(1)));
    return keys;
}

// The host's int() truncates toward zero and never writes "-0"; an integer gain is
// multiplied exactly. Plain ints and floats are written in C++, anything else by the host.
py::str record_key(py::handle channel, py::handle gain, py::handle phase) {
    std::string c, g, p;
    if (small_int_text(channel, c) && gain_code_text(gain, g) && small_int_text(phase, p))
        return py::str(c + "_" + g + "_" + p);
    py::object code = host_int(gain * py::int_(10));
    return py::str(py::str(channel).cast<std::string>() + "_" + py::str(code).cast<std::string>() +
                   "_" + py::str(phase).cast<std::string>());
}

}  // namespace orvo::tables
