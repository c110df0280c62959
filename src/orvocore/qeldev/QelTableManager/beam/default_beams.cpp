/*
 * Builds default beams and looks beams up in the loaded table. rf_mode_of and mode_name turn a
 * mode argument into an RFMode member and its table key. find_beam looks a key up in one mode's
 * beam container. generateDefaultBeam fills a beam dict in one of two ways. A steered beam gets
 * the gain at index 1 of the mode's dr_ entry, with theta and phi 0. A channel map takes its group
 * gains from com_dr_ and ele_dr_. getBeamPattern checks the id against 1..num_beam and falls back
 * to a freshly generated channel default when no beam is stored.
 */
#include "beam/beam.hpp"
#include "beam/names.hpp"
#include "platform/host.hpp"

namespace orvo::tables {

using beam::names;

namespace beam {

py::object rf_mode_of(py::handle mode) {
    const Names& n = names();
    // TX and RX are matched by identity first. An int becomes the member with that value, and any
    // other type is a TypeError.
    if (mode.is(n.tx) || mode.is(n.rx)) return py::reinterpret_borrow<py::object>(mode);
    if (PyLong_Check(mode.ptr())) return n.rf_mode(mode);
    if (py::isinstance(mode, n.rf_mode)) return py::reinterpret_borrow<py::object>(mode);
    throw py::type_error("mode must be an RFMode member or its value, not " + type_name(mode));
}

py::object mode_name(py::handle mode) {
    const Names& n = names();
    if (mode.is(n.tx)) return n.tx_name;
    if (mode.is(n.rx)) return n.rx_name;
    // Members other than TX and RX are keyed by their enum name.
    return mode.attr("name");
}

py::object find_beam(py::handle beams, py::handle key) {
    if (PyDict_CheckExact(beams.ptr())) return dict_get(beams, key);
    // Containers other than exact dicts are tested with `in` before indexing, and an absent key
    // gives an empty object.
    int found = PySequence_Contains(beams.ptr(), key.ptr());
    if (found < 0) throw py::error_already_set();
    if (found == 0) return py::object();
    return py::reinterpret_borrow<py::object>(beams)[key];
}

}  // namespace beam

namespace {
void set_item(const py::dict& map, py::handle key, py::handle value) {
    // A failed store is rethrown as the pending Python error.
    if (PyDict_SetItem(map.ptr(), key.ptr(), value.ptr()) != 0) throw py::error_already_set();
}
}  // namespace

void BeamManager::generateDefaultBeam(py::handle beam, py::handle beam_type, py::handle mode) {
    const beam::Names& n = names();
    py::object target = py::reinterpret_borrow<py::object>(beam);
    target[n.k_description] = n.empty;
    // Description and type are written before the branch, so both kinds of beam carry them.
    target[n.k_type] = beam_type.attr("value");
    if (beam_type.is(n.beam)) {
        py::dict config;
        config[n.k_db] = dr_[beam::mode_name(mode)][py::int_(1)];
        config[n.k_theta] = py::int_(0);
        config[n.k_phi] = py::int_(0);
        target[n.k_beam_config] = config;
        return;
    }

    py::dict groups;
    target[n.k_channel_config] = groups;
    long long total = beam::as_count(total_ch_);
    // A layout with no channels leaves an empty channel config.
    if (total <= 0) return;
    long long per_ic = beam::as_count(num_channel_per_ic_);
    if (per_ic <= 0) throw py::value_error("the layout has no channels per IC");
    py::object mode_value = mode.attr("value");
    py::int_ zero(0);
    py::dict group;
    py::object element_gain;
    long long g = 0;
    for (long long ch = 1; ch <= total; ++ch) {
        // Group g holds the channels (g - 1) x n + 1 to g x n, one channel per IC included.
        if ((ch - 1) % per_ic == 0) {
            g = (ch - 1) / per_ic + 1;
            py::int_ index(g - 1);
            group = py::dict();
            group[n.k_common_db] = com_dr_[mode_value][index][py::int_(1)];
            element_gain = ele_dr_[mode_value][index];
        }
        py::dict channel;
        // Each channel gets sw 0, its group's element gain as db, and deg 0.
        set_item(channel, n.k_sw, zero);
        set_item(channel, n.k_db, element_gain);
        set_item(channel, n.k_deg, zero);
        set_item(group, beam::channel_key((ch - 1) % per_ic + 1), channel);
        if (ch % per_ic == 0) groups[beam::group_key(g)] = group;
    }
}

py::object BeamManager::getBeamPattern(py::object mode, py::object beam_id) {
    const beam::Names& n = names();
    if (table_.is_none()) {
        py::object ret = beam::ret_fail(n.error_beam, "BeamTable is not ready");
        logger_.error("BeamTable is not ready");
        return ret;
    }
    py::object member = beam::rf_mode_of(mode);
    py::object beams = table_[beam::mode_name(member)];

    py::int_ one(1);
    // The two comparisons give 1 <= id <= num_beam, so an id of 0 returns the error result. An id
    // that cannot be compared raises instead.
    int in_range = PyObject_RichCompareBool(one.ptr(), beam_id.ptr(), Py_LE);
    if (in_range > 0) in_range = PyObject_RichCompareBool(beam_id.ptr(), num_beam_.ptr(), Py_LE);
    if (in_range < 0) throw py::error_already_set();
    if (in_range == 0) {
        py::str msg = beam::percent("Invaid beam id: %d", beam_id);
        py::object ret = beam::ret_fail(n.error_beam, msg);
        logger_.error(msg);
        return ret;
    }

    // Stored beams are keyed by the id as text. When none is stored, a channel-type default is
    // generated on each call and is not written to the table.
    py::object stored = beam::find_beam(beams, beam::key_text(beam_id));
    if (stored) return beam::ret_data(stored);
    py::dict fresh;
    generateDefaultBeam(fresh, n.channel, member);
    return beam::ret_data(fresh);
}

}  // namespace orvo::tables
