/*
 * Converts host arguments to C++ int64 or double with the checks of typed parameters. Each entry
 * point first checks the kind: an int, a float, or a numbers.Number or numbers.Real instance. It
 * then lets the host convert the value, and errors name the parameter through wrong_kind or an
 * OverflowError. to_int64 is the shared last step that narrows a host int to 64 bits.
 */
#include "platform/typed_arguments.hpp"

#include <string>

#include "platform/host.hpp"

namespace orvo {

namespace {

bool is_instance(py::handle value, py::handle cls) {
    int result = PyObject_IsInstance(value.ptr(), cls.ptr());
    if (result < 0) throw py::error_already_set();
    return result == 1;
}

[[noreturn]] void wrong_kind(py::handle value, const char* arg_name, const char* kind) {
    throw py::type_error(std::string("argument '") + arg_name + "' must be " + kind + ", not " +
                         type_name(value));
}

std::int64_t to_int64(py::handle whole, const char* arg_name) {
    int overflow = 0;
    long long result = PyLong_AsLongLongAndOverflow(whole.ptr(), &overflow);
    // -1 is also a valid result, so only a pending host error marks failure.
    if (result == -1 && PyErr_Occurred()) throw py::error_already_set();
    // Overflow sets no host error, so one naming the argument is raised here.
    if (overflow != 0) {
        PyErr_Format(PyExc_OverflowError, "argument '%s' does not fit in 64 bits", arg_name);
        throw py::error_already_set();
    }
    return static_cast<std::int64_t>(result);
}

}  // namespace

std::int64_t int_argument(py::handle value, const char* arg_name) {
    PyObject* p = value.ptr();
    // An exact int needs no host conversion.
    if (PyLong_CheckExact(p)) return to_int64(value, arg_name);
    if (!PyLong_Check(p) && !PyFloat_Check(p) &&
        !is_instance(value, cached_attr("numbers", "Number")))
        wrong_kind(value, arg_name, "int");
    // The host's int(): truncates toward zero, refuses NaN and infinities with its own errors.
    PyObject* whole = PyNumber_Long(p);
    if (whole == nullptr) {
        // Other errors from int(), such as a ValueError for NaN or an OverflowError for infinity,
        // pass through unchanged.
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
        PyErr_Clear();  // a number without an integer value at all, a complex one
        wrong_kind(value, arg_name, "int");
    }
    return to_int64(py::reinterpret_steal<py::object>(whole), arg_name);
}

double float_argument(py::handle value, const char* arg_name) {
    PyObject* p = value.ptr();
    if (!PyFloat_Check(p) && !PyLong_Check(p) &&
        !is_instance(value, cached_attr("numbers", "Real")))
        wrong_kind(value, arg_name, "float");
    // Non-floats are converted by the host; an int too large for a double raises OverflowError.
    double result = PyFloat_AsDouble(p);
    if (result == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    return result;
}

}  // namespace orvo
