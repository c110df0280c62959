// Numbers and enumeration members written into message and log texts, the same on every
// host version (the host's own str() of an IntEnum member changed between versions).
#pragma once

#include <pybind11/pybind11.h>

#include <initializer_list>
#include <string>

namespace orvo {
namespace py = pybind11;

// Shortest text that reads back as the same double, ".0" on whole values, exponent form
// from 1e16 upward and below 1e-4 ("2880000.0", "1e+16", "1.5e-05").
std::string format_float(double value);

// An enumeration member as "Enum.MEMBER", a float as format_float, an int in decimal,
// a text as itself, anything else by its host text form.
py::str value_text(py::handle value);

// value_text as UTF-8 bytes (utf8_bytes), for texts built in C++.
std::string format_value(py::handle value);

// The host text forms (str()) of the parts joined without separators; unlike a std::string
// round trip it keeps NUL and every other character of the parts.
py::str join_texts(std::initializer_list<py::object> parts);

}  // namespace orvo
