#include <string>

#include "calibration/calibration.hpp"
#include "platform/host.hpp"
#include "platform/host_io.hpp"

namespace orvo::tables {

namespace {

// The twin lies next to its CSV file: only the trailing ".csv" becomes ".json".
std::string twin_path(const std::string& csv_path) {
    const std::string suffix = ".csv";
    if (csv_path.size() >= suffix.size() &&
        csv_path.compare(csv_path.size() - suffix.size(), suffix.size(), suffix) == 0)
        return csv_path.substr(0, csv_path.size() - suffix.size()) + ".json";
    return csv_path + ".json";
}

}  // namespace

void CalibrationManager::export_json_twin(bool from_stream) {
    // A stream has no CSV path of its own; path_cali may name an unrelated earlier file.
    if (from_stream || !path_cali_ || py::len(*path_cali_) == 0) {
        logger_.warning("JSON export skipped: the table was not read from a calibration file");
        return;
    }
    std::string text = json_dumps(*cali_table_, 4);
    py::object out =
        host_attr("builtins", "open")(twin_path(path_cali_->cast<std::string>()), "w",
                                      py::arg("encoding") = "utf-8", py::arg("newline") = "");
    try {
        out.attr("write")(py::str(text));
    } catch (...) {
        close_quietly(out);
        throw;
    }
    out.attr("close")();
}

}  // namespace orvo::tables
