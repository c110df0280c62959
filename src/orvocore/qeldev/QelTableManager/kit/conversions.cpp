#include "kit/kit.hpp"

namespace orvo::tables {

// The C functions behind the host's float() and int(): same values, same errors.
py::object as_float(py::handle value) {
    PyObject* number = PyNumber_Float(value.ptr());
    if (number == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(number);
}

py::object as_int(py::handle value) {
    PyObject* number = PyNumber_Long(value.ptr());
    if (number == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(number);
}

}  // namespace orvo::tables
