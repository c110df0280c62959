/*
 * Key lookup and membership tests for Python mappings. Exact dicts use CPython's dictionary calls
 * and anything else uses the generic item protocol; every Python error comes out as
 * py::error_already_set.
 */
#include "calibration/calibration.hpp"

namespace orvo::tables {

py::object child(py::handle parent, py::handle key) {
    if (PyDict_CheckExact(parent.ptr())) {
        PyObject* value = PyDict_GetItemWithError(parent.ptr(), key.ptr());
        if (value != nullptr) return py::reinterpret_borrow<py::object>(value);
        if (PyErr_Occurred()) throw py::error_already_set();
    }
    // This is reached for non-dicts and for a key that an exact dict lacks, so the usual KeyError
    // comes from here.
    PyObject* value = PyObject_GetItem(parent.ptr(), key.ptr());
    if (value == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(value);
}

bool has_item(py::handle container, py::handle key) {
    int found = PyDict_CheckExact(container.ptr())
                    ? PyDict_Contains(container.ptr(), key.ptr())
                    : py::reinterpret_borrow<py::object>(container).contains(key);
    if (found < 0) throw py::error_already_set();
    return found == 1;
}

}  // namespace orvo::tables
