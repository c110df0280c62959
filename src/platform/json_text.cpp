/*
 * Produces and reads JSON as host text: json_text tries the native writer first and falls back to
 * json.dumps, json_parse uses json.loads, and read_utf8_text reads a table file whole.
 */
#include "platform/json_text.hpp"

#include "platform/host.hpp"
#include "platform/host_io.hpp"
#include "platform/json_writer.hpp"
#include "platform/table_file.hpp"

namespace orvo {

py::str json_text(py::handle value, int indent) {
    py::object native = json_text_native(value, indent);
    // An empty object means the native writer declined; release hands its reference to the result.
    if (native) return py::reinterpret_steal<py::str>(native.release());
    py::object text = cached_attr("json", "dumps")(value, py::arg("indent") = indent,
                                                   py::arg("ensure_ascii") = false);
    return py::reinterpret_borrow<py::str>(text);
}

py::object json_parse(py::handle text) { return cached_attr("json", "loads")(text); }

py::str read_utf8_text(py::handle path) {
    // ClosingStream closes the file even when read raises.
    ClosingStream file;
    file.stream = open_table_file(path, "utf-8", nullptr);
    py::object text = file.stream.attr("read")();
    return py::reinterpret_borrow<py::str>(text);
}

}  // namespace orvo
