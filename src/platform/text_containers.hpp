// Dictionaries and lists inside log texts, their numbers and members as format_value writes
// them: {'SYSTEM': PELL_SYS.NORMAL, 'freq': 10000.0}.
#pragma once

#include <pybind11/pybind11.h>

namespace orvo {
namespace py = pybind11;

// A dict or list rendered recursively as host text; texts quoted, everything else by
// value_text. Each container is read from a snapshot, so an element's __str__ that changes it
// is harmless, and a container met again inside itself prints as the host's str() prints it:
// {...} or [...].
py::str format_container(py::handle value);

}  // namespace orvo
