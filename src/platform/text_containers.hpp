// Dictionaries and lists inside log texts, their numbers and members as format_value writes
// them: {'SYSTEM': PELL_SYS.NORMAL, 'freq': 10000.0}.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

namespace orvo {
namespace py = pybind11;

// A dict or list rendered recursively; texts quoted, everything else by format_value.
std::string format_container(py::handle value);

}  // namespace orvo
