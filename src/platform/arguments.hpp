// Checks of caller arguments whose kind the host enforces.
#pragma once

#include <pybind11/pybind11.h>

namespace orvo {
namespace py = pybind11;

// A parameter hinted as a list or dictionary takes exactly that kind (subclasses included):
// anything else, none included, is a TypeError naming the argument.
void require_list(py::handle value, const char* arg_name);
void require_dict(py::handle value, const char* arg_name);

// The host's truth test (PyObject_IsTrue), for arguments taken "for their truth value".
bool truthy(py::handle value);

// Raises a host exception of class `type` whose message is the host text `message`.
[[noreturn]] void raise_error(PyObject* type, py::handle message);

// Raises the given host exception object (an instance of an exception class).
[[noreturn]] void raise_exception(py::handle exception);

// The host's AttributeError for an attribute an object of class `class_name` does not have.
[[noreturn]] void raise_no_attribute(const char* class_name, const char* attr);

}  // namespace orvo
