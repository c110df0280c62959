// Table files (calibration, delta frequency, beam) opened for reading: whatever is put at a
// table's name, a reading opens only a regular file, never waits on it and never takes it as a
// controlling terminal.
#pragma once

#include <pybind11/pybind11.h>

namespace orvo {
namespace py = pybind11;

// The host text stream builtins.open(path, "r", encoding=encoding, newline=newline) gives
// (nullptr: None, the host's default), opened only when `path` leads to a regular file:
// looked at first (links followed), then opened without blocking and never as a terminal, and
// the file opened must be the one looked at. Anything else raises the host's OSError
// (EINVAL, "not a regular file") naming `path`. A file under another's lease is tried again for
// a few seconds, then BlockingIOError naming `path`. Other failures raise the host's OSError.
py::object open_table_file(py::handle path, const char* encoding, const char* newline);

}  // namespace orvo
