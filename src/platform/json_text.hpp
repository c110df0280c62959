// JSON documents as host texts, read and written exactly as the host's own json module would
// (unlike host_io's json_dumps, the text stays a host text: every character survives, lone
// surrogates included).
#pragma once

#include <pybind11/pybind11.h>

namespace orvo {
namespace py = pybind11;

// json.dumps(value, indent=indent, ensure_ascii=False): written natively where the value allows
// (json_writer.hpp), else by the host.
py::str json_text(py::handle value, int indent);

// json.loads(text).
py::object json_parse(py::handle text);

// The whole of a table file, decoded as UTF-8 whatever the platform's default encoding, opened
// as open_table_file opens it: a regular file only.
py::str read_utf8_text(py::handle path);

}  // namespace orvo
