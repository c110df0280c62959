// File formats through the host's standard library (csv, json), so that what is read and
// written is exactly what the host's own modules read and write.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

namespace orvo {
namespace py = pybind11;

// A table file, named by a host path text, opened for the host's csv module (platform default
// encoding, newline="") as open_table_file opens it: a regular file only.
py::object open_csv_text(py::handle path);

// csv.reader over an open text stream.
py::object csv_reader(py::handle stream);

// json.dumps(value, indent=indent, ensure_ascii=False) as UTF-8 bytes (utf8_bytes: a lone
// surrogate survives); json_text.hpp has it as host text.
std::string json_dumps(py::handle value, int indent);

// Closes a stream if it was opened; never throws.
void close_quietly(py::handle stream);

// Closes `stream` quietly when it leaves scope, whichever way it leaves; none is left alone.
struct ClosingStream {
    py::object stream = py::none();
    ~ClosingStream() { close_quietly(stream); }
};

}  // namespace orvo
