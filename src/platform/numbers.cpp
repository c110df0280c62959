/*
 * Turns caller arguments and device answers into exact host numbers. require_real admits ints,
 * floats and other numbers.Real values. parse_decimal_int reads integer texts by a fast ASCII path
 * backed by a strict general path. The other helpers call the host's own int, float and Decimal
 * conversions.
 */
#include "platform/numbers.hpp"

#include "platform/decimal_text.hpp"
#include "platform/host.hpp"

namespace orvo {

py::object require_real(py::handle value, const char* arg_name) {
    PyObject* p = value.ptr();
    if (PyLong_Check(p)) return py::int_(py::reinterpret_borrow<py::object>(value));
    if (PyFloat_Check(p)) return py::float_(py::reinterpret_borrow<py::object>(value));
    if (py::isinstance(value, cached_attr("numbers", "Real"))) {
        // Other Real types that support __index__ become exact ints; the rest, a
        // fractions.Fraction for instance, become floats.
        if (PyIndex_Check(p)) return py::int_(py::reinterpret_borrow<py::object>(value));
        return py::float_(py::reinterpret_borrow<py::object>(value));
    }
    throw py::type_error(std::string(arg_name) + " must be a real number, not " + type_name(value));
}

py::int_ parse_decimal_int(py::handle text) {
    if (!PyUnicode_Check(text.ptr()))
        throw py::type_error("a decimal integer text is required, not " + type_name(text));
    if (auto ascii = ascii_view(text)) {  // the common case, read in C++
        std::string_view core = *ascii;
        const char* blanks = " \t\r\n\f\v";
        std::size_t first = core.find_first_not_of(blanks);
        if (first != std::string_view::npos) {
            // A text of blanks only leaves first at npos and falls through to the general path,
            // which refuses it.
            core = core.substr(first, core.find_last_not_of(blanks) - first + 1);
            // Where plain_decimal_int gives nothing, the general path below decides, with the same
            // trimming.
            if (auto value = plain_decimal_int(core)) return py::int_(*value);
        }
    }
    // A lone surrogate in a device answer is kept (and refused below), never a cast error.
    const std::string raw = text.attr("encode")("utf-8", "surrogateescape").cast<std::string>();
    const char* blanks = " \t\r\n\f\v";
    std::size_t first = raw.find_first_not_of(blanks);
    std::size_t last = raw.find_last_not_of(blanks);
    std::string core = first == std::string::npos ? "" : raw.substr(first, last - first + 1);
    // One leading sign is allowed and a digit must follow: " -42\n" trims to "-42" with digits_at
    // 1 and is valid, while a lone "+" is not.
    std::size_t digits_at = (!core.empty() && (core[0] == '+' || core[0] == '-')) ? 1 : 0;
    bool valid = core.size() > digits_at &&
                 core.find_first_not_of("0123456789", digits_at) == std::string::npos;
    if (!valid)
        throw py::value_error("invalid decimal integer: " + py::repr(text).cast<std::string>());
    PyObject* number = PyLong_FromString(core.c_str(), nullptr, 10);
    if (number == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::int_>(number);
}

// The C calls behind the host's one-argument int() and float(): same results, same errors.
py::object host_int(py::handle value) {
    PyObject* out = PyNumber_Long(value.ptr());
    if (out == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(out);
}

py::object host_float(py::handle value) {
    PyObject* out = PyNumber_Float(value.ptr());
    if (out == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(out);
}

std::string int_text(py::handle value) {
    // Through Decimal: str() of a very long int is refused by newer hosts.
    return py::str(cached_attr("decimal", "Decimal")(value)).cast<std::string>();
}

}  // namespace orvo
