// Access to the host package's modules and standard library from C++.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

namespace orvo {
namespace py = pybind11;

// Attribute `name` of the module `module`, imported on demand (the host caches modules).
py::object host_attr(const char* module, const char* name);

// A member of an enumeration of orvocore.QelPublic, e.g. public_member("RetCode", "OK").
py::object public_member(const char* enum_name, const char* member);

// The __name__ of the value's type, as the host's own messages name a kind ("str", "NoneType").
std::string type_name(py::handle value);

// Wraps a C++ function so that it binds `self` when stored in a class dictionary.
py::object as_method(const py::cpp_function& fn);

}  // namespace orvo
