// Numbers from callers and from device answers, kept exact as host integers.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

namespace orvo {
namespace py = pybind11;

// A real-number argument as a host int (integers of any size, exact) or float; anything else,
// a numeric text included, is a TypeError naming the argument.
py::object require_real(py::handle value, const char* arg_name);

// A decimal integer text: optional blanks or line ends around, an optional sign, ASCII digits.
// Anything else is a ValueError; a value that is not a text a TypeError.
py::int_ parse_decimal_int(py::handle text);

// int(value) and float(value) as the host calls them: a text is parsed, a float cut toward zero
// (an infinity or NaN raises), an int subclass (bool, enum member) becomes a plain int.
py::object host_int(py::handle value);
py::object host_float(py::handle value);

// A host int in decimal digits with "-" when negative, whatever its size.
std::string int_text(py::handle value);

}  // namespace orvo
