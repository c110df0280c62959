// Whole-file writes through a temporary file: a reader never sees a half-written file, and a write
// that fails leaves the previous file as it was.
#pragma once

#include <pybind11/pybind11.h>

namespace orvo {
namespace py = pybind11;

// Writes `text` (a host text) encoded as UTF-8 over the file `path` (a host path text) as an
// in-place write would, but atomically where it can: the text is encoded first; an existing file
// is opened for writing (neither created nor truncated) and a failure there fails the write,
// touching nothing; a symbolic link stays and the file it names is replaced; the replaced file
// keeps its permission bits and, where the process may set them, its owner and group. The new
// content goes to a temporary file beside the replaced one, renamed over it; on any failure the
// temporary file is removed and the error raised. Written in place instead: a device or a FIFO,
// and a writable file in a directory that takes no new file. The directory is never created.
void replace_file_utf8(py::handle path, py::handle text);

// Writes `text` encoded as UTF-8 to the new file `path`, which appears whole or not at all, and
// never replaces anything: returns false, writing nothing, when `path` exists already (a dangling
// link or a file another process made a moment ago included).
bool create_file_utf8(py::handle path, py::handle text);

}  // namespace orvo
