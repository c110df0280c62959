/*
 * Sets or updates one beam pattern of the in-memory table and can then save the table.
 * setBeamPattern checks the argument kinds, fetches the current beam through getBeamPattern and
 * dispatches on the beam type: BEAM goes to set_steered, any other type to set_channels. Each
 * reports a failure through its result out-parameter and returns the dict to store, or None to
 * remove the id. The stored beam changes only after the owner's check accepts the new values. Any
 * exception inside the guarded body becomes an ERROR_BF_BEAM record whose message is logged with
 * the exception.
 */
#include <tuple>
#include <vector>

#include "beam/beam.hpp"
#include "beam/names.hpp"
#include "platform/arguments.hpp"
#include "platform/guard.hpp"
#include "platform/host.hpp"
#include "platform/numbers.hpp"
#include "platform/unpack.hpp"

namespace orvo::tables {

using beam::names;

py::object BeamManager::setBeamPattern(py::object mode, py::object beam_id, py::object beam_type,
                                       py::object config, py::object description, py::object save) {
    // Arguments of a wrong kind are refused before anything is looked at.
    require_real(beam_id, "beamId");
    if (!config.is_none()) require_dict(config, "config");
    if (!description.is_none() && !PyUnicode_Check(description.ptr()))
        throw py::type_error("argument 'description' must be str or None, not " +
                             type_name(description));

    const beam::Names& n = names();
    return guarded(
        [&]() -> py::object {
            PyObject* whole = PyNumber_Long(beam_id.ptr());  // drops a fraction: 2.7 is id 2
            if (whole == nullptr) throw py::error_already_set();
            py::object id = py::reinterpret_steal<py::object>(whole);
            // An integer mode is turned into its RFMode member by calling the enumeration, which
            // raises for an unknown value; that exception then ends as the failure record.
            py::object member = PyLong_Check(mode.ptr()) ? n.rf_mode(mode) : mode;
            py::object got = getBeamPattern(member, id);
            // A failed lookup, such as an unknown id, is handed back unchanged.
            if (!beam::is_ok(got)) return got;
            py::dict beam = beam::require_map(got.attr("RetData"), "the beam");

            py::object type = PyLong_Check(beam_type.ptr()) ? n.beam_type(beam_type) : beam_type;
            if (!py::isinstance(type, n.beam_type))
                throw py::type_error("beamType must be a BeamType member or its value");
            // The text the beam is stored under in the mode's map; for example, id 7 is stored
            // under "7".
            py::str id_text = beam::key_text(id);

            py::object stored = beam;  // what goes into the table; none when dropped
            py::object result;         // a failure record ends the operation
            if (type.is(n.beam)) {
                stored = set_steered(member, beam, type, config, description, result);
            } else {
                stored = set_channels(member, beam, id_text, type, config, description, result);
            }
            // A set result is a failure record: nothing is stored, deleted or saved.
            if (result) return result;

            if (logger_.isEnabledFor(Logger::INFO))
                logger_.info(py::str("Set/update beam:") + id_text + py::str(" pattern -> ") +
                             beam::shown(stored));
            // The beams of the mode sit under the member's name ("TX" or "RX") in the table.
            py::object beams = table_[beam::mode_name(member)];
            if (stored.is_none()) {
                // Removing the stored entry lets the id read as a default beam again.
                if (PyObject_DelItem(beams.ptr(), id_text.ptr()) != 0)
                    throw py::error_already_set();
            } else {
                beams[id_text] = stored;  // a new id goes last, a stored one keeps its place
            }
            if (truthy(save)) {
                py::object saved = saveToBeamTableFile(py::none(), py::none());
                if (!beam::is_ok(saved)) return saved;
            }
            return beam::ret_ok();
        },
        [&] {
            // The record's own message is logged, so the log line and the returned text match.
            py::object ret = beam::ret_fail(n.error_beam, "SetBeamPattern exception");
            logger_.exception(ret.attr("RetMsg"));
            return ret;
        });
}

// A steered beam: the owner's beam check decides the stored values. The beam is changed only
// once the check accepted them.
py::object BeamManager::set_steered(py::handle mode, const py::dict& beam, const py::object& type,
                                    const py::object& config, const py::object& description,
                                    py::object& result) {
    const beam::Names& n = names();
    py::dict target = beam;
    py::object channels = beam::dict_get(beam, n.k_channel_config);
    // A beam that still holds channel groups is turned into a steered one. A fresh default BEAM
    // beam is built in a new dict, and the stored beam is left untouched until the caller stores
    // the result.
    bool replaced = channels && !channels.is_none();
    if (replaced) {
        target = py::dict();
        generateDefaultBeam(target, n.beam, mode);
        if (!description.is_none()) target[n.k_description] = description;
    }
    // Without a config, the current steering values are checked again: the stored ones, or the
    // defaults when the beam is being replaced.
    py::object source = config.is_none() ? py::object(target[n.k_beam_config]) : config;
    py::object gain = source[n.k_db];
    py::object theta = source[n.k_theta];
    py::object phi = source[n.k_phi];

    // The check gets the mode, gain, theta, phi and None; only its RetData is written, never the
    // caller's raw values.
    py::object checked = beam_check_(mode, gain, theta, phi, py::none());
    if (!beam::is_ok(checked)) {
        result = checked;
        return py::none();
    }
    // An accepted result must unpack into exactly three values, stored in the order gain, theta,
    // phi.
    std::vector<py::object> accepted = unpack_exactly(checked.attr("RetData"), 3);
    // When nothing is replaced, this is the stored beam's own config map, so these writes change
    // the table directly.
    py::object steered = target[n.k_beam_config];
    steered[n.k_db] = accepted[0];
    steered[n.k_theta] = accepted[1];
    steered[n.k_phi] = accepted[2];
    // A replaced beam keeps the type and header that generateDefaultBeam wrote, plus the
    // description set above.
    if (!replaced) {
        if (!description.is_none()) target[n.k_description] = description;
        target[n.k_type] = type.attr("value");
    }
    return target;
}

// A channel beam: the caller's entries are merged into a working copy, which is validated;
// only then are they written into the stored maps themselves. A steered beam set without a
// configuration is dropped (none is returned), so that its id reads as a default again.
py::object BeamManager::set_channels(py::handle mode, const py::dict& beam, const py::str& id_text,
                                     const py::object& type, const py::object& config,
                                     const py::object& description, py::object& result) {
    const beam::Names& n = names();
    // Writes onto the stored beam itself and runs only on the two paths that succeed.
    auto write_header = [&] {
        if (!description.is_none()) beam[n.k_description] = description;
        beam[n.k_type] = type.attr("value");
    };
    py::object steered = beam::dict_get(beam, n.k_beam_config);
    // Covers a steered beam given a channel type but no config. It is not checked; its header is
    // written and None is returned, so the caller deletes the id.
    if (steered && !steered.is_none() && config.is_none()) {
        if (logger_.isEnabledFor(Logger::DEBUG))
            logger_.debug(py::str("Skip check beam:") + id_text +
                          py::str(" due to original type is beam_config"));
        write_header();
        return py::none();
    }

    // A shallow copy: only the top map is new, so each group touched below is copied again before
    // it is written.
    py::dict working = py::reinterpret_steal<py::dict>(PyDict_Copy(beam.ptr()));
    std::vector<std::tuple<py::object, py::object, py::object>> writes;  // group, key, value
    if (config.is_none()) {
        logger_.debug("Skip assign channel config, just checking original gains");
    } else {
        // The original groups are kept for the final writes, while the working copy gets copies of
        // the groups.
        py::object groups = beam[n.k_channel_config];
        if (!PyDict_Check(groups.ptr())) throw py::type_error("the beam holds no channel groups");
        py::dict working_groups = py::reinterpret_steal<py::dict>(PyDict_Copy(groups.ptr()));
        working[n.k_channel_config] = working_groups;
        py::dict copied;  // group key -> its working copy
        for (auto item : beam::items_of(config)) {
            py::object key = item[py::int_(0)];
            // An unknown group key raises KeyError here, before anything has been written.
            py::object group = groups[key];
            py::object copy = beam::dict_get(copied, key);
            if (!copy) {
                if (!PyDict_Check(group.ptr())) throw py::type_error("a channel group is no map");
                copy = py::reinterpret_steal<py::object>(PyDict_Copy(group.ptr()));
                copied[key] = copy;
                working_groups[key] = copy;
            }
            // Each config value must be a map; its entries go into the working copy now and are
            // recorded for the stored group.
            for (auto entry : beam::items_of(item[py::int_(1)])) {
                py::object entry_key = entry[py::int_(0)];
                py::object value = entry[py::int_(1)];
                copy[entry_key] = value;
                writes.emplace_back(group, entry_key, value);
            }
        }
    }

    // Validation runs on the working copy. An exception is logged and turned into a null object,
    // so it can be told apart from a failure record.
    py::object checked = guarded([&] { return validateChannelConfig(working, mode); },
                                 [&] {
                                     logger_.exception("Invalid channel config");
                                     return py::object();
                                 });
    if (!checked) {
        result = beam::ret_fail(n.error_beam, "Invalid channel config");
        return py::none();
    }
    // The message names the id, as in "BeamID_7: Checking channel config failed: " followed by the
    // check's own message.
    if (!beam::is_ok(checked)) {
        py::str msg = py::str("BeamID_") + id_text + py::str(": Checking channel config failed: ") +
                      py::str(checked.attr("RetMsg"));
        result = beam::ret_fail(n.error_beam, msg);
        logger_.error(msg);
        return py::none();
    }
    // Applies the writes in config order, only after validation passed; a key written twice keeps
    // its last value, as in the working copy.
    for (auto& [group, key, value] : writes) group[key] = value;
    write_header();
    return beam;
}

}  // namespace orvo::tables
