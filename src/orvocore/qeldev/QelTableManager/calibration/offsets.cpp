/*
 * Reads per-board channel offsets and TC values from the calibration store or the in-memory table.
 * getBoardsOffset serves offsets from a cache keyed by the board list and chip. On a miss it calls
 * build_offsets, which first fetches raw data for every RF mode and only then shapes it into a
 * per-mode list of channel-value lists. getTC walks the IC group chain and flattens each group's
 * TC values into one list.
 */
#include <string>

#include "calibration/calibration.hpp"
#include "platform/host.hpp"
#include "platform/numbers.hpp"
#include "platform/text_format.hpp"

namespace orvo::tables {

namespace {

// An exact dict yields a new list from PyDict_Values; other mappings have their values() view
// copied into a list.
py::list values_of(py::handle mapping) {
    if (PyDict_CheckExact(mapping.ptr())) {
        PyObject* values = PyDict_Values(mapping.ptr());
        if (values == nullptr) throw py::error_already_set();
        return py::reinterpret_steal<py::list>(values);
    }
    return py::list(mapping.attr("values")());
}

}  // namespace

// Both RF modes for the given boards and IC; published by the caller only when complete.
py::dict CalibrationManager::build_offsets(py::handle boards, py::handle chip) {
    bool web = web_flag();
    py::str chip_key = prefixed("OFFSET_CHIP_", chip);
    py::object rf_modes = module_attr("RFMode");

    // Raw data for all modes is gathered before any shaping, so an error in either mode stops the
    // build before anything is shaped.
    py::list raw_per_mode;
    for (auto mode : rf_modes) {
        py::object name = mode.attr("name");
        py::object raw = py::list();
        std::size_t count = py::len(boards);
        try {
            for (std::size_t i = 0; i < count; ++i) {
                py::object brd = boards[py::int_(i)];
                if (!web) {
                    py::object channels = table()[prefixed("BOARD_", brd)][name][chip_key];
                    // File mode collects each board's chip entry in board order.
                    if (PyList_Append(raw.ptr(), channels.ptr()) != 0)
                        throw py::error_already_set();
                    continue;
                }
                // All boards but the last are queued; the last sends them as one batch.
                bool last = i == count - 1;
                py::object ret = store().query(key_pair(name, chip_key), prefixed("BOARD_", brd),
                                               py::bool_(last));
                // Only the final reply is kept: its RetData carries the whole batch, so raw ends
                // as the store's combined answer.
                if (last) raw = ret.attr("RetData");
            }
        } catch (...) {
            // A failed batch stays queued in the store; drop it so that a retry is answered
            // with its own requests only.
            if (web) clean_store_queue();
            throw;
        }
        raw_per_mode.append(raw);
    }

    py::dict offsets;
    std::size_t index = 0;
    for (auto mode : rf_modes) {
        std::string name = mode.attr("name").cast<std::string>();
        py::object raw = raw_per_mode[index++];
        py::list board_list;
        bool debug = logger_.isEnabledFor(Logger::DEBUG);
        auto log_entry = [&](std::size_t i) {
            if (!debug) return;
            py::object board = host_int(boards[py::int_(i)]);
            logger_.debug("%s", "OFFSET_" + name + ": brd:" + format_value(board) +
                                    ", offsets:" + py::str(board_list[i]).cast<std::string>());
        };
        // A mapping reply becomes a single board entry, logged against the first board.
        if (PyDict_Check(raw.ptr())) {
            board_list.append(values_of(raw));
            log_entry(0);
        } else {
            std::size_t count = py::len(raw);
            for (std::size_t i = 0; i < count; ++i) {
                py::object element = raw[py::int_(i)];
                // In store mode each value of an element becomes its own entry, so one element can
                // add several; in file mode each element adds one.
                if (web) {
                    for (auto channels : element.attr("values")())
                        board_list.append(values_of(channels));
                } else {
                    board_list.append(values_of(element));
                }
                log_entry(i);
            }
        }
        offsets[py::str(name)] = board_list;
    }
    return offsets;
}

// The cache answers only the boards and IC it was built for.
py::object CalibrationManager::getBoardsOffset(py::object boards, py::object rf_mode_str,
                                               py::object chip) {
    py::list board_key = py::list(boards);
    // Boards are compared as a list, so a tuple and a list of the same boards share the cache; a
    // different chip or board set rebuilds it.
    if (!all_offset_.is_none() && board_key.equal(offset_boards_) && chip.equal(offset_chip_)) {
        if (logger_.isEnabledFor(Logger::DEBUG))
            logger_.debug("Fetch %s Offset from cache", format_value(rf_mode_str));
        return all_offset_[rf_mode_str];
    }
    return report_store_error([&]() -> py::object {
        // The cache and its key are replaced together only after a complete build, so a failed
        // build keeps the old cache.
        py::dict built = build_offsets(boards, chip);
        all_offset_ = built;
        offset_boards_ = board_key;
        offset_chip_ = chip;
        return all_offset_[rf_mode_str];
    });
}

py::object CalibrationManager::getTC() {
    py::list chain;
    for (auto item : chain_group_keys(num_board_, num_ic_per_board_)) {
        auto group_key = py::reinterpret_borrow<py::str>(item);
        py::list entry;
        // Per-polarisation mode reads TC per single polarisation from the table only; other modes
        // append every RF mode's values, converted to int, into the same flat list.
        if (polar_mode()) {
            for (auto pol : single_polarisations())
                entry.append(table()[group_key]["TC"][pol.attr("name")]);
        } else {
            for (auto mode : module_attr("RFMode")) {
                py::object name = mode.attr("name");
                py::object values;
                if (web_flag()) {
                    values = store()
                                 .query(key_pair(name, py::str("TC")), group_key, py::bool_(true))
                                 .attr("RetData");
                } else {
                    values = table()[group_key][name]["TC"];
                }
                for (auto value : values) entry.append(host_int(value));
            }
        }
        chain.append(entry);
    }
    py::list result;
    // The whole chain is returned inside a one-element list.
    result.append(chain);
    return result;
}

}  // namespace orvo::tables
