/*
 * Raises host exceptions from C++ by setting the host error and throwing error_already_set, and
 * checks argument kinds.
 */
#include "platform/arguments.hpp"

#include <string>

#include "platform/host.hpp"

namespace orvo {

namespace {
// The TypeError names both the argument and the type it actually got.
[[noreturn]] void wrong_kind(py::handle value, const char* arg_name, const char* kind) {
    throw py::type_error(std::string("argument '") + arg_name + "' must be " + kind + ", not " +
                         type_name(value));
}
}  // namespace

void require_list(py::handle value, const char* arg_name) {
    if (!PyList_Check(value.ptr())) wrong_kind(value, arg_name, "list");
}

void require_dict(py::handle value, const char* arg_name) {
    if (!PyDict_Check(value.ptr())) wrong_kind(value, arg_name, "dict");
}

bool truthy(py::handle value) {
    int result = PyObject_IsTrue(value.ptr());
    // -1 means the object's truth test raised, so that host error propagates.
    if (result < 0) throw py::error_already_set();
    return result == 1;
}

void raise_error(PyObject* type, py::handle message) {
    PyErr_SetObject(type, message.ptr());
    throw py::error_already_set();
}

void raise_exception(py::handle exception) {
    // The instance's own type serves as the class, so the object is raised as it is.
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exception.ptr())), exception.ptr());
    throw py::error_already_set();
}

void raise_no_attribute(const char* class_name, const char* attr) {
    throw py::attribute_error(std::string("'") + class_name + "' object has no attribute '" + attr +
                              "'");
}

}  // namespace orvo
