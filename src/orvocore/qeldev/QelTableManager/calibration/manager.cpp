/*
 * Constructs the calibration manager and serves its basic queries. The constructor picks one
 * source from its flags. Per-polarisation mode uses a fixed frequency list and the module's
 * quillet_cali table, and web mode opens a calibration store. Otherwise an empty table is kept
 * and, on request, the files directory is scanned. The optional members are checked by accessors
 * that report a missing attribute through absent, and reset_caches discards the derived caches.
 */
#include <vector>

#include "calibration/calibration.hpp"
#include "platform/arguments.hpp"
#include "platform/files_dir.hpp"
#include "platform/guard.hpp"
#include "platform/host.hpp"
#include "platform/result.hpp"
#include "platform/table_file.hpp"
#include "platform/unpack.hpp"

namespace orvo::tables {

void CalibrationManager::absent(const char* attribute) {
    raise_no_attribute("CalibrationTableManager", attribute);
}

CalibrationManager::CalibrationManager(py::object sn, py::object freq, py::object rf_layout,
                                       py::object support_polar, py::object is_web_mode,
                                       py::object fetch_csv_from_file)
    : logger_("CaliTbl"),
      sn_(std::move(sn)),
      freq_(std::move(freq)),
      freq_list_(py::list()),
      support_polar_(std::move(support_polar)),
      all_offset_(py::none()),
      offset_boards_(py::none()),
      offset_chip_(py::none()),
      all_xxx_dr_(py::none()) {
    // rf_layout must yield exactly three values: boards, ICs per board, channels per IC.
    std::vector<py::object> layout = unpack_exactly(rf_layout(), 3);
    num_board_ = layout[0];
    num_ic_per_board_ = layout[1];
    num_channel_per_ic_ = layout[2];
    web_mode_ = std::move(is_web_mode);

    if (polar_mode()) {
        py::list fixed;
        // x runs 265, 270, … 295, giving the seven frequencies 26.5 to 29.5 in steps of 0.5.
        for (int x = 265; x < 300; x += 5) fixed.append(py::float_(x / 10.0));
        freq_list_ = fixed;
        cali_table_ = module_attr("quillet_cali");
    } else if (web_flag()) {
        py::dict request_template;
        request_template["sn"] = sn_;
        request_template["frequency"] = freq_;
        db_ = module_attr("_QelTableDB")("calibration", request_template);
    } else {
        cali_table_ = py::dict();
        // path_cali starts empty, which export_json_twin treats as no source file; the scan's
        // result is discarded, but the scan fills freq_list_.
        if (truthy(fetch_csv_from_file)) {
            default_dir_ = files_dir_text();
            path_cali_ = py::str("");
            searchCaliFile(py::str(".csv"));
        }
    }
}

bool CalibrationManager::polar_mode() const { return truthy(support_polar_); }
bool CalibrationManager::web_flag() const { return truthy(web_mode_); }
// Per-polarisation mode takes precedence, so the store counts as a source only without it.
bool CalibrationManager::web_source() const { return !polar_mode() && web_flag(); }

TableDB& CalibrationManager::store() {
    if (!db_) absent("_CalibrationTableManager__db");
    return db_->cast<TableDB&>();
}

py::object CalibrationManager::table() const {
    if (!cali_table_) absent("_CaliTable");
    return *cali_table_;
}

py::object CalibrationManager::default_dir() const {
    if (!default_dir_) absent("defaultDir");
    return host_attr("pathlib", "Path")(*default_dir_);
}

py::object CalibrationManager::path_cali() const {
    if (!path_cali_) absent("path_cali");
    return *path_cali_;
}

void CalibrationManager::reset_caches() {
    all_offset_ = py::none();
    all_xxx_dr_ = py::none();
    all_com_data_map_ = py::dict();
}

void CalibrationManager::clean_store_queue() {
    if (!db_) return;
    try {
        // Errors are swallowed so that a caller already unwinding from a failed query keeps its
        // own exception.
        store().cleanQueryCache();
    } catch (py::error_already_set&) {  // an unusable store has no queue to clean
    } catch (py::builtin_exception&) {
    }
}

py::object CalibrationManager::checkCaliTableLocation() {
    // Uses web_flag, so web mode answers true without touching the store; otherwise the directory
    // is rescanned and any matching CSV counts.
    if (web_flag()) return make_ret_data(py::bool_(true));
    searchCaliFile(py::str(".csv"));
    return make_ret_data(py::bool_(py::len(freq_list_) > 0));
}

py::object CalibrationManager::getFrequencyList(py::object force_refresh) {
    return report_store_error([&]() -> py::object {
        if (!polar_mode()) {
            if (web_flag()) {
                // The store's frequency list replaces freq_list_ on every call; file mode rescans
                // only when forced, and polar mode keeps its fixed list.
                freq_list_ = store().getTableList(py::str("Freq")).attr("RetData");
            } else if (truthy(force_refresh)) {
                searchCaliFile(py::str(".csv"));
            }
        }
        return make_ret_data(freq_list_);
    });
}

py::object CalibrationManager::queryCaliTableVer() {
    return guarded(
        [&] {
            return report_store_error([&]() -> py::object {
                if (web_flag())
                    return store().query(py::str("VER"), py::str("GENERAL"), py::bool_(true));
                return make_ret_data(table()["VER"]);
            });
        },
        [] { return make_ret("ERROR_BF_CALI_INCOMPLTE", "Can not found any calibration table"); });
}

py::object CalibrationManager::parseRawJson() {
    // The search also replaces freq_list_ with the frequencies of the JSON files found, and yields
    // False when none matches the configured frequency.
    py::object path = searchCaliFile(py::str(".json"));
    if (!truthy(path)) return make_ret("ERROR_BF_CALI_PARSE", "cali file error");
    py::object stream = open_table_file(path, nullptr, nullptr);
    py::object loaded;
    try {
        loaded = host_attr("json", "load")(stream);
    } catch (...) {
        stream.attr("close")();
        throw;
    }
    stream.attr("close")();
    cali_table_ = loaded;
    host_attr("pprint", "pprint")(loaded);
    return make_ret();
}

}  // namespace orvo::tables
