// Enumeration arguments that accept the member or its integer value.
#pragma once

#include <pybind11/pybind11.h>

namespace orvo {
namespace py = pybind11;

// A member of `enum_cls` passes unchanged; an integer becomes the member of that value (the
// enumeration's own ValueError when it names none); anything else is a TypeError naming the
// argument.
py::object enum_arg(py::handle enum_cls, py::handle value, const char* arg_name);

}  // namespace orvo
