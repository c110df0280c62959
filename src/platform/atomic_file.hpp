// Whole-file replacement: a reader never sees a half-written file, and a write that fails
// leaves the previous file as it was.
#pragma once

#include <pybind11/pybind11.h>

namespace orvo {
namespace py = pybind11;

// Writes `text` (a host text) encoded as UTF-8 to a new temporary file with a short name of
// its own in the directory of `path` (a host path text), then renames it over `path`. The text is
// encoded before any file is touched; on any failure the temporary file is removed and the error
// raised. An existing file's permission bits are kept. The directory is never created.
void replace_file_utf8(py::handle path, py::handle text);

}  // namespace orvo
