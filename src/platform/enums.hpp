// Module enumerations as real host enums (enum.Enum / enum.Flag).
#pragma once

#include <pybind11/pybind11.h>

#include <string>
#include <utility>
#include <vector>

namespace orvo {
namespace py = pybind11;

using EnumMembers = std::vector<std::pair<std::string, py::object>>;

// enum.Enum subclass `name` of module `module`, members in the given order.
py::object make_enum(const char* name, const EnumMembers& members, const py::module_& module);

// enum.Flag subclass whose iteration yields every named member in declaration order,
// multi-bit ones included, and skips aliases (newer hosts would only yield single bits).
py::object make_flag(const char* name, const EnumMembers& members, const py::module_& module);

}  // namespace orvo
