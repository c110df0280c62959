/*
 * Rewrites a version 1.1.0 beam table dictionary in place into the layout keyed by mode name.
 * upgrade_v110 makes two passes over each mode's old list, stored under the mode name plus
 * "_beam_list". The first pass folds the steering fields into a beam-config dictionary when a kit
 * is selected, then strips the old fields. The second pass replaces each list with a dictionary of
 * converted beams keyed by beam ID. Non-steered entries go through convert_channels, which uses
 * ChannelFinder to locate each channel, groups the channels per IC and caps each db by the ranges
 * held in com_dr_ and ele_dr_. The first failure record from convert_channels ends the upgrade.
 */
#include <vector>

#include "beam/beam.hpp"
#include "beam/names.hpp"
#include "platform/arguments.hpp"
#include "platform/host.hpp"

namespace orvo::tables {

using beam::names;

namespace {

// Raises the host's error (KeyError for an absent key) rather than ignoring it, so every field the
// upgrade removes must be present.
void delete_key(py::handle map, py::handle key) {
    if (PyObject_DelItem(map.ptr(), key.ptr()) != 0) throw py::error_already_set();
}

py::str list_key(const py::str& mode_name) { return mode_name + py::str("_beam_list"); }

// A tuple copy lets the loops below walk a fixed sequence while entries and the table change;
// anything that is not iterable raises.
py::tuple snapshot(py::handle list) {
    PyObject* tuple = PySequence_Tuple(list.ptr());
    if (tuple == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::tuple>(tuple);
}

// Finds, for each channel number 1..total, the first element whose "channel" equals it. Plain
// integer and float numbers are indexed in one pass; the scan falls back to the host's own
// comparison from the first element it cannot index, so the result and the errors are those
// of a search element by element.
class ChannelFinder {
  public:
    // first_ gets total + 1 slots so a channel number indexes it directly; slot 0 stays empty.
    ChannelFinder(const py::tuple& elements, long long total)
        : elements_(elements), first_(static_cast<std::size_t>(total) + 1) {
        const py::str& channel_key = names().k_channel;
        // irregular_at_ stops at the first element that cannot be indexed and stays there. find()
        // only scans from that point, because every match before it is already in first_.
        for (; irregular_at_ < PyTuple_GET_SIZE(elements_.ptr()); ++irregular_at_) {
            PyObject* element = PyTuple_GET_ITEM(elements_.ptr(), irregular_at_);
            if (!PyDict_CheckExact(element)) break;
            PyObject* number = PyDict_GetItemWithError(element, channel_key.ptr());
            if (number == nullptr) break;  // missing (or an error): left to the host's scan
            long long ch;
            if (PyLong_CheckExact(number)) {
                int overflow = 0;
                ch = PyLong_AsLongLongAndOverflow(number, &overflow);
                // A number beyond long long can equal no channel in 1..total, so it is skipped
                // rather than ending the fast pass.
                if (overflow != 0) continue;
            } else if (PyFloat_CheckExact(number)) {
                double value = PyFloat_AS_DOUBLE(number);
                // Written negated so that a NaN, which fails both comparisons, is skipped as out
                // of range.
                if (!(value >= 1 && value <= static_cast<double>(total))) continue;
                ch = static_cast<long long>(value);
                // A fractional value such as 2.5 matches no channel, while 3.0 equals 3 in the
                // host and indexes channel 3.
                if (static_cast<double>(ch) != value) continue;
            } else {
                break;
            }
            // Only the first match is kept, as a front-to-back search would return it.
            if (ch >= 1 && ch <= total && !first_[ch])
                first_[ch] = py::reinterpret_borrow<py::object>(element);
        }
        // Discards any error left by the lookup that ended the pass; the scan in find() reaches
        // the same element and raises its own error there.
        PyErr_Clear();
    }

    // The element for channel `ch`, or no object.
    py::object find(long long ch) const {
        // ch must lie within 1..total, the range the constructor sized first_ for.
        if (first_[ch]) return first_[ch];
        py::int_ wanted(ch);
        const py::str& channel_key = names().k_channel;
        for (Py_ssize_t i = irregular_at_; i < PyTuple_GET_SIZE(elements_.ptr()); ++i) {
            py::object element = elements_[i];
            // A missing "channel" key or a failing comparison raises here, just as in a plain
            // search.
            int equal = PyObject_RichCompareBool(py::object(element[channel_key]).ptr(),
                                                 wanted.ptr(), Py_EQ);
            if (equal < 0) throw py::error_already_set();
            if (equal == 1) return element;
        }
        return py::object();
    }

  private:
    py::tuple elements_;
    std::vector<py::object> first_;
    Py_ssize_t irregular_at_ = 0;
};

}  // namespace

// Rewrites a "v1.1.0" table in place into the current layout. Returns none when done, or the
// failure record of a channel list that does not match the layout.
py::object BeamManager::upgrade_v110(py::handle table_handle) {
    const beam::Names& n = names();
    py::dict table = py::reinterpret_borrow<py::dict>(table_handle);
    // A truthy lumo_ turns every old entry into a steered beam in pass 1.
    bool kit_selected = truthy(lumo_);
    const py::object modes[] = {n.tx, n.rx};

    // Pass 1: clean the old entries.
    for (const py::object& mode : modes) {
        for (auto item : snapshot(table[list_key(beam::mode_name(mode))])) {
            py::dict entry = beam::require_map(item, "an old beam entry");
            if (kit_selected) {
                entry[n.k_type] = n.beam_value;
                // db, theta and phi are copied out first, because the deletion below removes them
                // from the entry.
                py::dict steered;
                steered[n.k_db] = entry[n.k_db];
                steered[n.k_theta] = entry[n.k_theta];
                steered[n.k_phi] = entry[n.k_phi];
                entry[n.k_beam_config] = steered;
            }
            // All four keys must exist in each old entry, or delete_key raises partway through the
            // table.
            for (const py::str& key : {n.k_db, n.k_theta, n.k_phi, n.k_channel_switch})
                delete_key(entry, key);
        }
    }

    // Header: new keys follow the old ones; a key already there keeps its place.
    delete_key(table, n.k_old_version);
    table[n.k_version] = n.version_text;
    table[n.k_dev_type] = devtype_;
    table[n.k_freq] = freq_;
    table[n.k_lumo_name] = lumo_;

    long long total = beam::as_count(total_ch_);
    long long per_ic = beam::as_count(num_channel_per_ic_);
    // Pass 2: the new beams.
    for (const py::object& mode : modes) {
        py::str name = beam::mode_name(mode);
        py::str key_of_list = list_key(name);
        // The snapshot is taken before the list key is deleted, so the entries stay reachable.
        py::tuple entries = snapshot(table[key_of_list]);
        py::dict beams;
        delete_key(table, key_of_list);

        py::dict default_steered, default_channels;
        generateDefaultBeam(default_steered, n.beam, mode);
        if (logger_.isEnabledFor(Logger::DEBUG))
            logger_.debug(py::str("[") + name + py::str("] Default beam config: ") +
                          beam::shown(default_steered));
        generateDefaultBeam(default_channels, n.channel, mode);
        if (logger_.isEnabledFor(Logger::DEBUG))
            logger_.debug(py::str("[") + name + py::str("] Default channel config: ") +
                          beam::shown(default_channels));

        py::object mode_value = mode.attr("value");
        for (auto item : entries) {
            py::dict entry = beam::require_map(item, "an old beam entry");
            // Beam IDs become text keys; when two entries share the same key text, only the later
            // one is kept in beams.
            py::str key = beam::key_text(entry[n.k_beam_id]);
            py::dict converted;
            converted[n.k_description] = n.empty;
            py::object type_value = beam::dict_get(entry, n.k_type);
            // An entry without a type, or with a None type, is left out of the new table.
            if (!type_value || type_value.is_none()) continue;
            converted[n.k_type] = type_value;
            // A type equal to the beam value marks a steered beam, which carries its beam config
            // over; any other type is rebuilt from its channel list.
            int steered = PyObject_RichCompareBool(type_value.ptr(), n.beam_value.ptr(), Py_EQ);
            if (steered < 0) throw py::error_already_set();
            if (steered == 1) {
                converted[n.k_beam_config] = entry[n.k_beam_config];
            } else {
                py::object failed =
                    convert_channels(entry, name, mode_value, total, per_ic, converted);
                // The failure record is returned at once; changes already made to the table in
                // place are kept.
                if (!failed.is_none()) return failed;
            }
            if (logger_.isEnabledFor(Logger::DEBUG))
                logger_.debug(py::str("Transfer config: [") + name + py::str("][") + key +
                              py::str("] ") + beam::shown(entry));
            beams[key] = converted;
        }
        // The converted beams go under the bare mode name, replacing the deleted list key.
        table[name] = beams;
    }
    return py::none();
}

py::object BeamManager::convert_channels(const py::dict& entry, const py::str& mode_name,
                                         py::handle mode_value, long long total, long long per_ic,
                                         py::dict& converted) {
    const beam::Names& n = names();
    py::dict groups;
    // groups is attached before any check, so converted carries it even on a failing return.
    converted[n.k_channel_config] = groups;
    py::tuple elements = snapshot(entry[n.k_channel_config]);
    long long count = static_cast<long long>(py::len(elements));
    // For example, 15 elements for 16 channels gives "count of channel_config(15) not match with
    // channel count(16)".
    if (count != total) {
        py::str msg = mode_name + py::str(" BeamID:") + beam::percent("%d", entry[n.k_beam_id]) +
                      py::str(": count of channel_config(" + std::to_string(count) +
                              ") not match with channel count(" + std::to_string(total) + ")");
        py::object ret = beam::ret_fail(n.error_beam_file, msg);
        logger_.error(msg);
        return ret;
    }
    // Keeps the modulo and division below away from a zero or negative per-IC count.
    if (total > 0 && per_ic <= 0) throw py::value_error("the layout has no channels per IC");

    ChannelFinder finder(elements, total);
    py::dict group;
    py::object limit;
    long long g = 0;
    for (long long ch = 1; ch <= total; ++ch) {
        // A list with the right count can still miss a channel when another channel is repeated;
        // that case ends here with a failure record.
        py::object element = finder.find(ch);
        if (!element) {
            py::str msg = beam::percent("Can not find channel seq: %d", py::int_(ch));
            py::object ret = beam::ret_fail(n.error_beam_file, msg);
            logger_.error(msg);
            return ret;
        }
        // Group g holds the channels (g - 1) x n + 1 to g x n, one channel per IC included.
        if ((ch - 1) % per_ic == 0) {
            // With 4 channels per IC, for example, channel 5 opens group 2, which reads range row
            // index 1.
            g = (ch - 1) / per_ic + 1;
            group = py::dict();
            group[n.k_common_db] = py::none();
            py::int_ index(g - 1);
            // limit is the group's com_dr_ entry at index 1 plus its ele_dr_ entry, added by the
            // host.
            py::object com_max = com_dr_[mode_value][index][py::int_(1)];
            py::object ele = ele_dr_[mode_value][index];
            PyObject* sum = PyNumber_Add(com_max.ptr(), ele.ptr());
            if (sum == nullptr) throw py::error_already_set();
            limit = py::reinterpret_steal<py::object>(sum);
        }
        py::dict channel;
        channel[n.k_sw] = element[n.k_sw];
        py::object db = element[n.k_db];
        // With limit 20, a db of 23.5 stores 20; a db that is not greater than the limit, NaN
        // included, is kept.
        int capped = PyObject_RichCompareBool(limit.ptr(), db.ptr(), Py_LT);
        if (capped < 0) throw py::error_already_set();
        channel[n.k_db] = capped == 1 ? limit : db;
        channel[n.k_deg] = element[n.k_deg];
        // Channel keys restart in each group: with 4 per IC, channel 5 becomes channel 1 of group
        // 2.
        group[beam::channel_key((ch - 1) % per_ic + 1)] = channel;
        // A group is filed only when its last channel is reached.
        if (ch % per_ic == 0) groups[beam::group_key(g)] = group;
    }
    return py::none();
}

}  // namespace orvo::tables
