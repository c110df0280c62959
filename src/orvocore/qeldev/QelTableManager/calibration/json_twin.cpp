#include <string>

#include "calibration/calibration.hpp"
#include "platform/host.hpp"
#include "platform/host_io.hpp"

namespace orvo::tables {

namespace {

// The twin lies next to its CSV file: only the trailing ".csv" becomes ".json".
py::object twin_path(const py::object& csv_path) {
    py::str path(csv_path);
    if (path.attr("endswith")(".csv").cast<bool>())
        return py::object(path[py::slice(0, -4, 1)]) + py::str(".json");
    return path + py::str(".json");
}

}  // namespace

void CalibrationManager::export_json_twin(bool from_stream) {
    // A stream has no CSV path of its own; path_cali may name an unrelated earlier file.
    if (from_stream || !path_cali_ || py::len(*path_cali_) == 0) {
        logger_.warning("JSON export skipped: the table was not read from a calibration file");
        return;
    }
    std::string text = json_dumps(*cali_table_, 4);
    py::object out = host_attr("builtins", "open")(
        twin_path(*path_cali_), "w", py::arg("encoding") = "utf-8", py::arg("newline") = "");
    try {
        out.attr("write")(py::str(text));
    } catch (...) {
        close_quietly(out);
        throw;
    }
    out.attr("close")();
}

}  // namespace orvo::tables
