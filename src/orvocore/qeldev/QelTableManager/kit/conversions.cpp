#include "kit/kit.hpp"

namespace orvo::tables {

namespace {

// A short ASCII text of an optional sign and digits: the common cell, read without the host.
bool plain_decimal(PyObject* text, long long& value) {
    if (!PyUnicode_Check(text) || !PyUnicode_IS_ASCII(text)) return false;
    Py_ssize_t size = PyUnicode_GET_LENGTH(text);
    const char* chars = static_cast<const char*>(PyUnicode_DATA(text));
    Py_ssize_t at = (size > 0 && (chars[0] == '-' || chars[0] == '+')) ? 1 : 0;
    if (size == at || size - at > 18) return false;  // 18 digits always fit
    long long magnitude = 0;
    for (Py_ssize_t i = at; i < size; ++i) {
        if (chars[i] < '0' || chars[i] > '9') return false;
        magnitude = magnitude * 10 + (chars[i] - '0');
    }
    value = chars[0] == '-' ? -magnitude : magnitude;
    return true;
}

}  // namespace

// Otherwise the C functions behind the host's float() and int(): same values, same errors.
py::object as_float(py::handle value) {
    PyObject* number = PyNumber_Float(value.ptr());
    if (number == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(number);
}

py::object as_int(py::handle value) {
    long long plain = 0;
    PyObject* number =
        plain_decimal(value.ptr(), plain) ? PyLong_FromLongLong(plain) : PyNumber_Long(value.ptr());
    if (number == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(number);
}

}  // namespace orvo::tables
