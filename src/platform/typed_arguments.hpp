// Parameters declared as int or float: what a typed host signature accepts, in C++ values.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>

namespace orvo {
namespace py = pybind11;

// An int parameter: an int is taken as it is, any other number (float, bool, IntEnum member,
// Fraction, Decimal) is cut toward zero. A non-number (numeric text included) or a complex
// number is a TypeError naming the parameter; NaN is a ValueError; an infinity or a value beyond
// 64 bits is an OverflowError.
std::int64_t int_argument(py::handle value, const char* arg_name);

// A float parameter: any real number (ints and bools included) as a double; anything else is a
// TypeError naming the parameter, an int too large for a double an OverflowError.
double float_argument(py::handle value, const char* arg_name);

}  // namespace orvo
