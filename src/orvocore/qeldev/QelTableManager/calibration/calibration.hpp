// Calibration tables: the calibration table of one beamformer device for its current
// frequency, from a CSV file (with its JSON twin), the built-in per-polarisation table or the
// remote table store, and the gain-range, offset, compensation and correction-data queries.
#pragma once

#include <pybind11/pybind11.h>

#include <optional>
#include <string>

#include "common/common.hpp"
#include "platform/logger.hpp"

namespace orvo::tables {
namespace py = pybind11;

class CalibrationManager {
  public:
    CalibrationManager(py::object sn, py::object freq, py::object rf_layout,
                       py::object support_polar, py::object is_web_mode,
                       py::object fetch_csv_from_file);

    // Table sources (manager.cpp, file_search.cpp).
    py::object searchCaliFile(const std::string& extension);
    py::object parseRawJson();
    py::object checkCaliTableLocation();
    py::object getFrequencyList(py::object force_refresh);
    py::object queryCaliTableVer();

    // CSV reader and header check (csv_reader.cpp, header_check.cpp).
    py::object parse(py::object freq, py::object file_object, py::object export_to_json);
    void updateDict(py::object src, py::object key, py::object value);
    py::object basicCheck(py::object table);

    // Gain ranges (gain_ranges.cpp).
    py::object getDR(py::object rf_mode);
    py::object getXXXDR(py::object key);
    py::object getCOMDR();
    py::object getELEDR();
    py::object getBoardCOMDR(py::object mode, py::object board_idx);
    py::object getBoardELEDR(py::object mode, py::object board_idx);

    // Offsets and temperature compensation (offsets.cpp).
    py::object getBoardsOffset(py::object boards, py::object rf_mode_str, py::object chip);
    py::object getTC();

    // COM steps and correction data (com_data.cpp).
    py::list appendComDictToList(py::object com_dict, py::object min, py::object max);
    py::list searchComStepDR(py::object board, py::object rf_mode_str, py::object min,
                             py::object max, py::object polar);
    py::list getComData(py::object rf_mode_str, py::object board, py::object chip,
                        py::object channel, py::object gain, py::object phase, py::object com_list);

    // Attributes the host reads; an absent one raises AttributeError.
    py::object sn() const { return sn_; }
    py::object freq_list() const { return freq_list_; }
    py::object num_board() const { return num_board_; }
    py::object num_ic_per_board() const { return num_ic_per_board_; }
    py::object num_channel_per_ic() const { return num_channel_per_ic_; }
    std::string cali_table_ver_limit() const { return cali_table_ver_limit_; }
    py::object table() const;  // _CaliTable, or AttributeError
    py::object default_dir() const;
    py::object path_cali() const;

  private:
    // The host's AttributeError for an attribute this object does not have (yet).
    [[noreturn]] static void absent(const char* attribute);

    bool polar_mode() const;  // the per-polarisation flag
    bool web_flag() const;    // the raw web flag
    bool web_source() const;  // web mode as the chosen source: per-polarisation wins
    TableDB& store();         // the remote store, or AttributeError
    void reset_caches();
    void clean_store_queue();  // after a failed batch, so a retry gets only its own answers

    // Runs `body`; the store's QelTableDBError is logged and its record returned.
    template <class Body>
    py::object report_store_error(Body&& body);

    void read_rows(py::handle stream, bool& parsed_header, bool& end, py::object& ret);
    // updateDict(parent, key, {}) without a new dictionary when the level is there already.
    void ensure_level(py::handle parent, py::handle key);
    // updateDict(parent, key, value), stored directly when the key is free.
    void store_leaf(py::handle parent, py::handle key, py::object value);
    void export_json_twin(bool from_stream);
    py::dict build_gain_ranges();
    py::dict build_offsets(py::handle boards, py::handle chip);
    py::object web_com_replies(const py::tuple& cache_key, const py::list& ic_keys,
                               const py::str& brd_name, bool single_board, bool& cached);
    py::dict file_com_data(const py::str& brd_name, py::handle rf_mode_str, const py::str& chip_key,
                           const py::dict& com_key_dict);

    Logger logger_;
    py::object sn_;
    py::object freq_;
    py::object freq_list_;
    py::object support_polar_;
    py::object all_offset_;     // none, or "TX"/"RX" -> board lists
    py::object offset_boards_;  // the boards and IC the offsets cache was built for
    py::object offset_chip_;
    py::object all_xxx_dr_;      // none, or range name -> per-mode lists
    py::dict all_com_data_map_;  // request keys per board -> replies
    py::object num_board_;
    py::object num_ic_per_board_;
    py::object num_channel_per_ic_;
    std::string cali_table_ver_limit_ = "2.0.0";
    py::object web_mode_;
    std::optional<py::object> cali_table_;  // any JSON value once a twin was loaded
    std::optional<py::object> db_;          // the bound _QelTableDB object
    std::optional<std::string> default_dir_;
    std::optional<py::object> path_cali_;
};

template <class Body>
py::object CalibrationManager::report_store_error(Body&& body) {
    try {
        return body();
    } catch (py::error_already_set& e) {
        if (!e.matches(module_attr("QelTableDBError"))) throw;
        py::object ret = e.value().attr("ret");
        logger_.error("Exception: %s", ret);
        return ret;
    }
}

// parent[key], and `key in container`, through the dictionary itself where it is a plain one.
py::object child(py::handle parent, py::handle key);
bool has_item(py::handle container, py::handle key);

// Record key of a correction record: channel, gain x10 truncated toward zero, phase.
py::str record_key(py::handle channel, py::handle gain, py::handle phase);

// The polarisations the per-polarisation table is keyed by: every member but DUAL.
py::list single_polarisations();

// A key prefix ("BOARD_", "COM_", ...) followed by the host text form of a number.
py::str prefixed(const char* prefix, py::handle number);

// [first, second]: a two-level query key or a [min, max]-style pair.
py::list key_pair(py::object first, py::object second);

// "BOARD_1", "BOARD_2", ...: one key per IC group along the chain (boards x ICs per board).
py::list chain_group_keys(py::handle num_board, py::handle num_ic_per_board);

void define_calibration_manager(py::module_& m);

}  // namespace orvo::tables
