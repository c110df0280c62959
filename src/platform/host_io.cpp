/*
 * Thin wrappers that send table-file opening, csv reading and JSON output through the host's own
 * modules.
 */
#include "platform/host_io.hpp"

#include "platform/host.hpp"
#include "platform/json_text.hpp"
#include "platform/table_file.hpp"
#include "platform/text_convert.hpp"

namespace orvo {

py::object open_csv_text(py::handle path) { return open_table_file(path, nullptr, ""); }

py::object csv_reader(py::handle stream) { return host_attr("csv", "reader")(stream); }

std::string json_dumps(py::handle value, int indent) {
    return utf8_bytes(json_text(value, indent));
}

void close_quietly(py::handle stream) {
    if (!stream || stream.is_none()) return;
    try {
        // Only host errors from close are swallowed, so a destructor can call this.
        stream.attr("close")();
    } catch (py::error_already_set&) {
    }
}

}  // namespace orvo
