/*
 * Resolves, once per process, the host module's enumerations, its result record type and the
 * interned key texts into one Names record, and gives small helpers the beam code shares.
 * init_names must run after the module's enumerations exist and before any call to names(), which
 * reads the stored record. The remaining helpers build RetType results, cache numbered key texts,
 * convert counts and key texts the way the host would, and look up dict entries so that an absent
 * key differs from a stored None. items_of takes snapshots of a map's items.
 */
#include "beam/names.hpp"

#include <pybind11/gil_safe_call_once.h>

#include <string>
#include <vector>

#include "platform/host.hpp"
#include "platform/text_containers.hpp"
#include "platform/text_format.hpp"

namespace orvo::tables::beam {

namespace {

// Returns the one process-wide slot; the GIL-safe once-store keeps concurrent first calls from
// building the record twice.
py::gil_safe_call_once_and_store<Names>& storage() {
    // Never destroyed: the objects outlive every manager and the interpreter owns them.
    static py::gil_safe_call_once_and_store<Names> store;
    return store;
}

py::str interned(const char* text) { return py::reinterpret_borrow<py::str>(orvo::interned(text)); }

}  // namespace

void init_names(const py::module_& m) {
    // Runs the builder only on the first call; any later init_names keeps the record made first.
    storage().call_once_and_store_result([&] {
        Names n;
        n.ret_type = m.attr("RetType");
        py::object codes = m.attr("RetCode");
        n.ok = codes.attr("OK");
        n.error_beam = codes.attr("ERROR_BF_BEAM");
        n.error_beam_file = codes.attr("ERROR_BF_BEAM_FILE");
        n.rf_mode = m.attr("RFMode");
        n.tx = n.rf_mode.attr("TX");
        n.rx = n.rf_mode.attr("RX");
        n.tx_name = n.tx.attr("name");
        n.rx_name = n.rx.attr("name");
        n.beam_type = m.attr("BeamType");
        n.beam = n.beam_type.attr("BEAM");
        n.channel = n.beam_type.attr("CHANNEL");
        n.beam_value = n.beam.attr("value");
        n.mode_filter = m.attr("BTModeFilter");
        n.filter_tx = n.mode_filter.attr("TX");
        n.filter_rx = n.mode_filter.attr("RX");
        n.set_option = m.attr("BTSetOption");
        n.opt_validate = n.set_option.attr("VALIDATE");
        n.opt_get = n.set_option.attr("GET");
        n.opt_save = n.set_option.attr("SAVE");
        n.opt_replace_all = n.set_option.attr("REPLACE_ALL");
        py::object fields = m.attr("BTField");
        n.version = py::str(fields.attr("_version").attr("value"));
        // This is the exact text a loaded table's version is compared with to decide whether it
        // needs an upgrade.
        n.version_text = py::str("v") + n.version;
        n.k_version = interned("VERSION");
        n.k_old_version = interned("version");
        n.k_sn = interned("SN");
        n.k_dev_type = interned("DEV_TYPE");
        n.k_freq = interned("FREQ");
        n.k_lumo_name = interned("LUMO_NAME");
        n.k_description = interned("beam_description");
        n.k_type = interned("beam_type");
        n.k_beam_config = interned("beam_config");
        n.k_channel_config = interned("channel_config");
        n.k_common_db = interned("common_db");
        n.k_db = interned("db");
        n.k_theta = interned("theta");
        n.k_phi = interned("phi");
        n.k_sw = interned("sw");
        n.k_deg = interned("deg");
        n.k_beam_id = interned("beamId");
        n.k_channel = interned("channel");
        n.k_channel_switch = interned("channel_switch");
        n.empty = interned("");
        // Used as the keyword-name tuple of a vectorcall, so the one argument passed is taken as
        // data=.
        n.data_keyword = py::make_tuple(interned("data"));
        return n;
    });
}

// Valid only after init_names has stored the record.
const Names& names() { return storage().get_stored(); }

py::object ret_ok() { return names().ret_type(); }

py::object ret_fail(const py::object& code, const char* msg) {
    return names().ret_type(code, py::str(msg));
}

py::object ret_fail(const py::object& code, const py::str& msg) {
    return names().ret_type(code, msg);
}

py::object ret_data(const py::object& data) {
    // One keyword argument without building a keyword dictionary: this is on every lookup.
    const Names& n = names();
    PyObject* args[] = {data.ptr()};
    // With zero positional arguments and one keyword name, the single array entry is bound to
    // data; the call equals RetType(data=data).
    PyObject* ret = PyObject_Vectorcall(n.ret_type.ptr(), args, 0, n.data_keyword.ptr());
    if (ret == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(ret);
}

// Compares by identity with the stored OK member, so only that very member counts as success.
bool is_ok(py::handle ret) { return py::object(ret.attr("RetCode")).is(names().ok); }

namespace {
// "board_<i>" / "channel_<i>", kept for the indexes every layout uses.
py::str numbered_key(std::vector<py::object>& cache, const char* prefix, long long i) {
    // Indexes 0 to 255 are made once and then reused; for example, group_key(3) hands back the
    // same "board_3" object each time, while group_key(300) builds a new text on every call.
    const long long kept = 256;
    if (i >= 0 && i < kept) {
        // The cache is sized on first use, and each slot stays a null object until its key is
        // first asked for.
        if (cache.empty()) cache.resize(kept);
        py::object& key = cache[static_cast<std::size_t>(i)];  // a null object until made
        if (!key) key = py::str(prefix + std::to_string(i));
        return py::reinterpret_borrow<py::str>(key);
    }
    return py::str(prefix + std::to_string(i));
}
}  // namespace

py::str group_key(long long g) {
    // Each prefix has its own cache, so "board_" and "channel_" texts never share slots.
    static auto* cache = new std::vector<py::object>();  // never freed: nothing runs at exit
    return numbered_key(*cache, "board_", g);
}

py::str channel_key(long long m) {
    static auto* cache = new std::vector<py::object>();
    return numbered_key(*cache, "channel_", m);
}

// PyNumber_Index refuses floats with a TypeError but takes bools, which are ints. A value beyond
// long long raises OverflowError.
long long as_count(py::handle value) {
    PyObject* index = PyNumber_Index(value.ptr());
    if (index == nullptr) throw py::error_already_set();
    long long out = PyLong_AsLongLong(index);
    Py_DECREF(index);
    if (out == -1 && PyErr_Occurred()) throw py::error_already_set();
    return out;
}

// Exact ints and int subclasses both become decimal digits. A bool matches neither branch and
// falls through to its host text, "True" or "False".
py::str key_text(py::handle value) {
    PyObject* p = value.ptr();
    if (PyUnicode_Check(p)) return py::reinterpret_borrow<py::str>(value);
    if (PyLong_CheckExact(p)) {
        PyObject* text = PyObject_Str(p);
        if (text == nullptr) throw py::error_already_set();
        return py::reinterpret_steal<py::str>(text);
    }
    if (PyLong_Check(p) && !PyBool_Check(p)) {
        // An int subclass (an IntEnum member) is written by its number on every host.
        PyObject* plain = PyNumber_Long(p);
        if (plain == nullptr) throw py::error_already_set();
        return py::str(py::reinterpret_steal<py::object>(plain));
    }
    if (PyFloat_Check(p)) return py::str(format_float(PyFloat_AS_DOUBLE(p)));
    return py::str(value);
}

// The value is wrapped in a one-item tuple, so a tuple value is formatted as a single item and not
// spread over the format's fields.
py::str percent(const char* fmt, py::handle value) {
    PyObject* out = PyNumber_Remainder(py::str(fmt).ptr(), py::make_tuple(value).ptr());
    if (out == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(out);
}

// A null object means absent; a stored None comes back as a real None object, so callers must test
// both cases.
py::object dict_get(py::handle dict, py::handle key) {
    PyObject* found = PyDict_GetItemWithError(dict.ptr(), key.ptr());
    if (found == nullptr) {
        if (PyErr_Occurred()) throw py::error_already_set();
        return py::object();
    }
    return py::reinterpret_borrow<py::object>(found);
}

// Falls back to repr only when the formatted text cannot be converted.
py::str shown(py::handle value) {
    try {
        return py::str(format_container(value));
    } catch (py::cast_error&) {
        // A text that UTF-8 cannot hold (a lone surrogate): the host's escaped form.
        return py::repr(value);
    }
}

// Borrows the same dict, so writes through the result change the caller's map.
py::dict require_map(py::handle value, const char* what) {
    if (!PyDict_Check(value.ptr()))
        throw py::type_error(std::string(what) + " is no map but " + type_name(value));
    return py::reinterpret_borrow<py::dict>(value);
}

// Copies the items into a tuple, so the map may change while it is walked without the host's
// changed-size error.
py::tuple items_of(py::handle map) {
    py::object items = py::reinterpret_borrow<py::object>(map).attr("items")();
    PyObject* tuple = PySequence_Tuple(items.ptr());
    if (tuple == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::tuple>(tuple);
}

}  // namespace orvo::tables::beam
