// Host integers into C++ integers, range checked first: a host int has no size limit.
#pragma once

#include <pybind11/pybind11.h>

#include <optional>

namespace orvo {
namespace py = pybind11;

// The value of a host int (bool and other int subclasses included) when it fits a long long,
// nothing when it does not; a value that is not an int is a TypeError.
std::optional<long long> fitting_long_long(py::handle value);

// The value when it lies in [low, high]; otherwise an OverflowError naming `what`.
long long int_in_range(py::handle value, long long low, long long high, const char* what);

}  // namespace orvo
