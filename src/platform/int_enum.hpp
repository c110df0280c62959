// Module enumerations that are integers too (enum.IntEnum).
#pragma once

#include <pybind11/pybind11.h>

#include "platform/enums.hpp"

namespace orvo {
namespace py = pybind11;

// enum.IntEnum subclass `name` of `module`, members in the given order, with its documentation.
py::object make_int_enum(const char* name, const EnumMembers& members, const py::module_& module,
                         const char* doc);

}  // namespace orvo
