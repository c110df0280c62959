// Device answers that carry one integer.
#pragma once

#include <pybind11/pybind11.h>

namespace orvo {
namespace py = pybind11;

// An integer answer passes unchanged; a text is read as a decimal integer (blanks around it and
// a sign allowed: parse_decimal_int); anything else is a TypeError.
py::object answer_int(py::handle answer);

}  // namespace orvo
