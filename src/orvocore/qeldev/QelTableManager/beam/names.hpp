// Host objects the beam operations use on every call, resolved once when the module loads:
// enumeration members, the result record and interned key texts.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

namespace orvo::tables::beam {
namespace py = pybind11;

struct Names {
    py::object ret_type;  // RetType
    py::object ok, error_beam, error_beam_file;
    py::object rf_mode, tx, rx;  // RFMode and its members, in declaration order
    py::str tx_name, rx_name;
    py::object beam_type, beam, channel, beam_value;  // BeamType; BEAM's value
    py::object mode_filter, filter_tx, filter_rx;
    py::object set_option, opt_validate, opt_get, opt_save, opt_replace_all;
    py::str version, version_text;  // BTField._version, and "v" + it
    // Keys of the beam table.
    py::str k_version, k_old_version, k_sn, k_dev_type, k_freq, k_lumo_name;
    py::str k_description, k_type, k_beam_config, k_channel_config, k_common_db;
    py::str k_db, k_theta, k_phi, k_sw, k_deg;
    py::str k_beam_id, k_channel, k_channel_switch;  // old "v1.1.0" entries
    py::str empty;
    py::tuple data_keyword;  // ("data",): the keyword of RetType(data=...)
};

// Resolves the names from the loaded module `m` (its enumerations must be defined).
void init_names(const py::module_& m);
const Names& names();

// Result records.
py::object ret_ok();
py::object ret_fail(const py::object& code, const char* msg);
py::object ret_fail(const py::object& code, const py::str& msg);
py::object ret_data(const py::object& data);
bool is_ok(py::handle ret);

// "board_<g>", "channel_<m>".
py::str group_key(long long g);
py::str channel_key(long long m);

// A layout value as a C++ integer, as range() takes it: TypeError for a non-integer.
long long as_count(py::handle value);

// The text an id or number stands under as a key: text as is, an integer in decimal digits,
// a float as its shortest round-trip text, anything else by its host text form.
py::str key_text(py::handle value);

// fmt % (value,) as the host formats it ("Invaid beam id: %d").
py::str percent(const char* fmt, py::handle value);

// The value stored under `key` of a dict, or no object when absent.
py::object dict_get(py::handle dict, py::handle key);

// An RFMode member from a member or its integer value; anything else is a TypeError.
py::object rf_mode_of(py::handle mode);

// The member's name ("TX", "RX"): the key of its beams in the table.
py::object mode_name(py::handle mode);

// The beam stored under `key` of a mode's beams, or no object when none is.
py::object find_beam(py::handle beams, py::handle key);

// A value's text in a log line: containers and numbers as the platform's formatter writes them.
py::str shown(py::handle value);

// `value` itself when it is a dict; otherwise a TypeError naming `what`.
py::dict require_map(py::handle value, const char* what);

// A snapshot of a map's items, safe to walk while host code runs.
py::tuple items_of(py::handle map);

}  // namespace orvo::tables::beam
