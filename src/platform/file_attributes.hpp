// What a replacing file must carry over from the file it replaces.
#pragma once

#include <pybind11/pybind11.h>

namespace orvo {
namespace py = pybind11;

// Gives the new, still empty file `fd` the owner, group, extended attributes (ACLs included),
// inode flags, project and mode of the open file `old` (status `status`), so that writing it later
// clears what a write into the old file would clear. False when any of them cannot be given.
bool carry_attributes(py::handle fd, py::handle old, py::handle status);

}  // namespace orvo
