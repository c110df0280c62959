#include "platform/json_text.hpp"

#include <pybind11/gil_safe_call_once.h>

#include "platform/host_io.hpp"

namespace orvo {

namespace {
struct JsonFunctions {
    py::object dumps, loads, open;
};

const JsonFunctions& functions() {
    static py::gil_safe_call_once_and_store<JsonFunctions> store;
    return store
        .call_once_and_store_result([] {
            py::module_ json = py::module_::import("json");
            return JsonFunctions{json.attr("dumps"), json.attr("loads"),
                                 py::module_::import("builtins").attr("open")};
        })
        .get_stored();
}
}  // namespace

py::str json_text(py::handle value, int indent) {
    py::object text =
        functions().dumps(value, py::arg("indent") = indent, py::arg("ensure_ascii") = false);
    return py::reinterpret_borrow<py::str>(text);
}

py::object json_parse(py::handle text) { return functions().loads(text); }

py::str read_utf8_text(py::handle path) {
    ClosingStream file;
    file.stream = functions().open(path, "r", py::arg("encoding") = "utf-8");
    py::object text = file.stream.attr("read")();
    return py::reinterpret_borrow<py::str>(text);
}

}  // namespace orvo
