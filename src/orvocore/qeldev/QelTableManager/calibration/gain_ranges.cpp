/*
 * Answers gain-range (DR) queries from either the calibration store or the in-memory table. getDR
 * reads the general DR entry or one mode's entry directly. The COMDR/ELEDR getters and the board
 * getters go through getXXXDR, which builds every range for every IC group and RF mode once and
 * caches the dict in all_xxx_dr_. The build takes one of three paths (per-polarisation table,
 * store queries or file table) and lays results out as ranges[name][mode value][group position].
 */
#include <string>

#include "calibration/calibration.hpp"
#include "platform/host.hpp"
#include "platform/result.hpp"
#include "platform/text_format.hpp"

namespace orvo::tables {

namespace {

bool is_int(py::handle value) { return PyLong_Check(value.ptr()) != 0; }

// A one-element list stands for its element.
py::object unwrap_single(py::object value) {
    // So [x] becomes x, while empty and longer lists stay lists.
    if (PyList_Check(value.ptr()) && py::len(value) == 1) return value[py::int_(0)];
    return value;
}

// The part of a reply key after its last ".".
py::str range_name(py::handle key) {
    // For example "TX.COMDR" gives "COMDR", and a key without a dot is kept whole.
    std::string text = py::str(key).cast<std::string>();
    std::size_t dot = text.rfind('.');
    return py::str(dot == std::string::npos ? text : text.substr(dot + 1));
}

}  // namespace

py::object CalibrationManager::getDR(py::object rf_mode) {
    return report_store_error([&]() -> py::object {
        if (rf_mode.is_none()) {
            if (web_source())
                return store().query(py::str("DR"), py::str("GENERAL"), py::bool_(true));
            return make_ret_data(table()["DR"]);
        }
        // An integer mode becomes an enum member, NembRFMode in per-polarisation mode and RFMode
        // otherwise, so the STANDBY identity test below can match.
        if (is_int(rf_mode)) rf_mode = module_attr(polar_mode() ? "NembRFMode" : "RFMode")(rf_mode);
        if (polar_mode() && rf_mode.is(module_attr("NembRFMode").attr("STANDBY"))) {
            logger_.warning("DR not support for STANDBY mode");
            return make_ret_msg("DR not support for STANDBY mode");
        }
        py::object name = rf_mode.attr("name");
        if (web_source()) {
            return store().query(key_pair(py::str("DR"), name), py::str("GENERAL"),
                                 py::bool_(true));
        }
        return make_ret_data(table()["DR"][name]);
    });
}

// Builds COMDR, ELEDR (and COMSTEPDR outside per-polarisation mode) for every IC group of
// the chain and both RF modes. Nothing is kept unless the whole build succeeds.
py::dict CalibrationManager::build_gain_ranges() {
    py::list group_keys = chain_group_keys(num_board_, num_ic_per_board_);
    bool polar = polar_mode();
    bool web = web_source();
    py::list names;
    names.append(py::str("COMDR"));
    names.append(py::str("ELEDR"));
    if (!polar) names.append(py::str("COMSTEPDR"));

    py::object rf_modes = module_attr("RFMode");
    py::dict ranges;
    for (auto name : names) {
        py::list per_mode;
        // One empty list per RF mode; each is later indexed by the mode's value, so those values
        // are used as list positions.
        for (std::size_t i = 0; i < py::len(rf_modes); ++i) per_mode.append(py::list());
        ranges[name] = per_mode;
    }

    py::list polarisations = polar ? single_polarisations() : py::list();
    for (auto mode : rf_modes) {
        py::object m = mode.attr("name");
        py::object mode_value = mode.attr("value");
        // This mode's lists of the file table's own names (the build's own lists).
        py::object file_lists[3];
        // Outside both polar and store mode the three lists are aliased here, so appends below
        // land directly in ranges.
        if (!polar && !web) {
            int k = 0;
            for (const char* name : {"COMDR", "ELEDR", "COMSTEPDR"})
                file_lists[k++] = ranges[name][mode_value];
        }
        for (auto item : group_keys) {
            auto group_key = py::reinterpret_borrow<py::str>(item);
            py::list entries;  // (key, value) pairs in order
            auto add = [&entries](py::object key, py::object value) {
                entries.append(py::make_tuple(key, value));
            };
            if (polar) {
                py::dict comdr, eledr;
                for (auto pol : polarisations) {
                    py::object p = pol.attr("name");
                    comdr[p] = table()[group_key][m][p]["COMDR"];
                    eledr[p] = table()[group_key][m][p]["ELEDR"];
                }
                add(py::str("COMDR"), comdr);
                add(py::str("ELEDR"), eledr);
            } else if (web) {
                py::list keys;
                for (const char* name : {"COMDR", "ELEDR", "COMSTEPDR"})
                    keys.append(key_pair(m, py::str(name)));
                // One store request covers all three names of this group; each reply key is
                // reduced to its last dotted part to pick its range.
                py::object data = store().query(keys, group_key, py::bool_(true)).attr("RetData");
                for (auto item : data.attr("items")()) add(item[py::int_(0)], item[py::int_(1)]);
            } else {
                // The file table's own names: stored straight into their per-mode lists.
                py::object arm = table()[group_key][m];
                int k = 0;
                for (const char* name : {"COMDR", "ELEDR", "COMSTEPDR"}) {
                    py::object value = unwrap_single(arm[name]);
                    file_lists[k++].attr("append")(value);
                }
                // Skips the shared loop below, which only handles the polar and store entries.
                continue;
            }
            for (auto entry : entries) {
                py::object name = range_name(entry[py::int_(0)]);
                // Each group appends once per name, so for a chain of three groups
                // ranges["COMDR"][mode value] ends with three entries in chain order.
                ranges[name][mode_value].attr("append")(
                    unwrap_single(py::reinterpret_borrow<py::object>(entry[py::int_(1)])));
            }
        }
    }
    return ranges;
}

py::object CalibrationManager::getXXXDR(py::object key) {
    if (!all_xxx_dr_.is_none()) {
        if (logger_.isEnabledFor(Logger::DEBUG))
            logger_.debug("Fetch %s from cache", format_value(key));
        // A cached dict is reused until reset_caches clears it; a key absent from it, such as
        // COMSTEPDR in polar mode, fails here.
        return all_xxx_dr_[key];
    }
    // Assigned only after the build returns, so a failed build leaves the cache empty and the next
    // call rebuilds.
    all_xxx_dr_ = build_gain_ranges();
    logger_.info("All DR: %s", all_xxx_dr_);
    return all_xxx_dr_[key];
}

py::object CalibrationManager::getCOMDR() {
    return report_store_error([&] { return make_ret_data(getXXXDR(py::str("COMDR"))); });
}

py::object CalibrationManager::getELEDR() {
    return report_store_error([&] { return make_ret_data(getXXXDR(py::str("ELEDR"))); });
}

namespace {
py::object board_range(CalibrationManager& self, const char* name, py::object mode,
                       py::object board_idx) {
    // Integers always convert through RFMode here, whatever the polar setting.
    if (is_int(mode)) mode = module_attr("RFMode")(mode);
    // The per-mode lists first (built when needed), then the mode's position in them.
    py::object per_mode = self.getXXXDR(py::str(name));
    // board_idx is a position in the mode's list, which holds one entry per IC group as built
    // above.
    return per_mode[mode.attr("value")][board_idx];
}
}  // namespace

py::object CalibrationManager::getBoardCOMDR(py::object mode, py::object board_idx) {
    return board_range(*this, "COMDR", std::move(mode), std::move(board_idx));
}

py::object CalibrationManager::getBoardELEDR(py::object mode, py::object board_idx) {
    return board_range(*this, "ELEDR", std::move(mode), std::move(board_idx));
}

}  // namespace orvo::tables
