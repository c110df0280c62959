// Access to the host package's modules and standard library from C++.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

namespace orvo {
namespace py = pybind11;

// Attribute `name` of the module `module`, read at every call so that what a host or test
// replaces at run time is seen: the module comes from sys.modules (imported only when it is not
// there yet) and the name from its dictionary, so no import runs on a hot path.
py::object host_attr(const char* module, const char* name);

// Attribute `name` of the module `module`, resolved once and kept for the life of the process.
// For what nobody replaces at run time: builtins, standard-library classes and callables.
py::handle cached_attr(const char* module, const char* name);

// A member of an enumeration of orvocore.QelPublic, e.g. public_member("RetCode", "OK"),
// resolved once and kept.
py::object public_member(const char* enum_name, const char* member);

// enum_cls(value) as the host calls it; a plain enumeration's member is taken from the class's
// value map in C++, which is where the host's own call finds it first.
py::object enum_member(py::handle enum_cls, py::handle value);

// `name` as an interned host text, made once and kept: for dictionary keys and attribute names
// used on every call.
py::handle interned(const char* name);

// The __name__ of the value's type, as the host's own messages name a kind ("str", "NoneType").
std::string type_name(py::handle value);

// Wraps a C++ function so that it binds `self` when stored in a class dictionary.
py::object as_method(const py::cpp_function& fn);

}  // namespace orvo
