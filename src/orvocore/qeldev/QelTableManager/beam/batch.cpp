/*
 * Reads and writes whole RF modes of the beam table at once. getBatchBeamPattern can first reload
 * the table through load when given a callback. It then puts the TX and RX entries the filter
 * names into a new dict. setBatchBeamPattern takes flag sets, or ints converted to them. With save
 * it either replaces both mode entries outright or applies each beam through setBeamPattern
 * without saving, then writes the file once. Otherwise it can validate each beam and hand the
 * input back. The helpers turn keys, flags and type values into what these paths compare.
 */
#include "beam/beam.hpp"
#include "beam/names.hpp"
#include "platform/arguments.hpp"

namespace orvo::tables {

using beam::names;

namespace {

// An error raised by the flag set's membership test is rethrown, not read as false.
bool has_flag(py::handle flags, py::handle flag) {
    int found = PySequence_Contains(flags.ptr(), flag.ptr());
    if (found < 0) throw py::error_already_set();
    return found == 1;
}

// The RF mode a batch key names ("TX", "RX" exactly), or no object for any other key.
py::object mode_of_key(py::handle key) {
    const beam::Names& n = names();
    if (!PyUnicode_Check(key.ptr())) return py::object();
    if (PyUnicode_Compare(key.ptr(), n.tx_name.ptr()) == 0) return n.tx;
    if (PyUnicode_Compare(key.ptr(), n.rx_name.ptr()) == 0) return n.rx;
    return py::object();
}

// A type value equal to the steered beam type's value marks a steered beam; any other value is
// handled as a channel-by-channel config.
bool is_steered(py::handle beam_type_value) {
    int equal = PyObject_RichCompareBool(beam_type_value.ptr(), names().beam_value.ptr(), Py_EQ);
    if (equal < 0) throw py::error_already_set();
    return equal == 1;
}

// Beam ids arrive as text dict keys. int() turns "3" into 3, and a key that is not a number
// raises.
py::object whole_number(py::handle key) {
    PyObject* out = PyNumber_Long(key.ptr());
    if (out == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(out);
}

}  // namespace

py::object BeamManager::getBatchBeamPattern(py::object mode_filter, py::object callback) {
    const beam::Names& n = names();
    // An int filter is converted to the mode-filter flag type. Anything else is used as given and
    // must support `in`.
    py::object filter = PyLong_Check(mode_filter.ptr()) ? n.mode_filter(mode_filter) : mode_filter;
    if (logger_.isEnabledFor(Logger::INFO))
        logger_.info("getBatchBeamPattern with filter: %s", beam::shown(filter));
    if (!callback.is_none()) {
        logger_.info("calling _load()");
        // With a callback the table is reloaded for the stored frequency and kit. A failed load is
        // returned as it is, and table_ is left unchanged.
        py::object loaded = load(freq_, lumo_, callback);
        if (!beam::is_ok(loaded)) return loaded;
        table_ = loaded.attr("RetData");
    } else if (table_.is_none()) {
        py::object ret = beam::ret_fail(n.error_beam, "BeamTable is not ready");
        logger_.error("BeamTable is not ready");
        return ret;
    }
    py::dict batch;
    // The result dict holds the stored per-mode entries themselves, not copies of them.
    if (has_flag(filter, n.filter_tx)) batch[n.tx_name] = table_[n.tx_name];
    if (has_flag(filter, n.filter_rx)) batch[n.rx_name] = table_[n.rx_name];
    return beam::ret_data(batch);
}

py::object BeamManager::setBatchBeamPattern(py::object batch_config, py::object option,
                                            py::object callback) {
    // A batch_config that is not a dict is rejected before any flag is looked at.
    require_dict(batch_config, "batch_config");
    const beam::Names& n = names();
    py::object flags = PyLong_Check(option.ptr()) ? n.set_option(option) : option;
    if (logger_.isEnabledFor(Logger::INFO))
        logger_.info("setBatchBeamPattern with option: %s", beam::shown(flags));
    // This default result is what comes back when none of the save, validate or get flags is set.
    py::object result = beam::ret_ok();

    if (has_flag(flags, n.opt_save)) {
        // Replace-all needs both a TX and an RX key in batch_config. A missing RX raises KeyError
        // after TX has already been stored.
        if (has_flag(flags, n.opt_replace_all)) {
            for (const py::str& name : {n.tx_name, n.rx_name}) {
                // Reading the entry may run host code that replaces the table: take the
                // table only afterwards, and hold it while storing into it.
                py::object entry = batch_config[name];
                py::object table = table_;
                table[name] = entry;
            }
        } else {
            // Keys other than exactly TX or RX are skipped. Each beam goes through setBeamPattern
            // with save false, so the file is written once below. The first failure is returned at
            // once.
            for (auto entry : beam::items_of(batch_config)) {
                py::object mode = mode_of_key(entry[py::int_(0)]);
                if (!mode) continue;
                for (auto item : beam::items_of(entry[py::int_(1)])) {
                    py::object beam = item[py::int_(1)];
                    py::object type_value = beam[n.k_type];
                    py::object config =
                        beam[is_steered(type_value) ? n.k_beam_config : n.k_channel_config];
                    py::object id = whole_number(item[py::int_(0)]);
                    py::object set = setBeamPattern(mode, id, type_value, config,
                                                    beam[n.k_description], py::bool_(false));
                    if (!beam::is_ok(set)) return set;
                }
            }
        }
        // Both save paths end here. The result carries table_ as it stands after the edits.
        py::object saved = saveToBeamTableFile(callback, table_);
        if (!beam::is_ok(saved)) return saved;
        return beam::ret_data(table_);
    }

    // Validation only checks and stores nothing. Steered beams go through the beam check with
    // their gain, theta and phi; other beams go through validateChannelConfig.
    if (has_flag(flags, n.opt_validate)) {
        for (auto entry : beam::items_of(batch_config)) {
            py::object mode = mode_of_key(entry[py::int_(0)]);
            if (!mode) continue;
            for (auto item : beam::items_of(entry[py::int_(1)])) {
                py::object beam = item[py::int_(1)];
                py::object checked;
                if (is_steered(beam[n.k_type])) {
                    py::object steered = beam[n.k_beam_config];
                    checked = beam_check_(mode, steered[n.k_db], steered[n.k_theta],
                                          steered[n.k_phi], py::none());
                } else {
                    checked = validateChannelConfig(beam, mode);
                }
                if (!beam::is_ok(checked)) return checked;
            }
        }
        result = beam::ret_ok();
    }
    // With the get flag the input batch itself is handed back as RetData. This can be combined
    // with validate.
    if (has_flag(flags, n.opt_get)) result.attr("RetData") = batch_config;
    return result;
}

}  // namespace orvo::tables
