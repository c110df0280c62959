// Numbers and enumeration members written into message and log texts, the same on every
// host version (the host's own str() of an IntEnum member changed between versions).
#pragma once

#include <string>

#include <pybind11/pybind11.h>

namespace orvo {
namespace py = pybind11;

// Shortest text that reads back as the same double, ".0" on whole values, exponent form
// from 1e16 upward and below 1e-4 ("2880000.0", "1e+16", "1.5e-05").
std::string format_float(double value);

// An enumeration member as "Enum.MEMBER", a float as format_float, an int in decimal,
// a text as itself, anything else by its host text form.
std::string format_value(py::handle value);

}  // namespace orvo
