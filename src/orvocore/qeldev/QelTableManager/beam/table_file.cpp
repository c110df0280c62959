/*
 * Builds beam table file names from the serial number, frequency and kit name, and checks that
 * such a name stays inside its directory. It also creates a default table and writes the in-memory
 * table to its file. generateDefaultBeamTableFile builds a table with the header keys and empty TX
 * and RX maps, makes it table_, then saves it. saveToBeamTableFile either forwards to a callback
 * or writes table_ (or the new_table given) as JSON text to path(). It refuses when there is no
 * table or when the path is empty.
 */
#include <cmath>

#include "beam/beam.hpp"
#include "beam/names.hpp"
#include "platform/atomic_file.hpp"
#include "platform/guard.hpp"
#include "platform/json_text.hpp"
#include "platform/text_format.hpp"

namespace orvo::tables {

using beam::names;

namespace {

py::str whole_number_text(PyObject* number) {
    PyObject* whole = PyNumber_Long(number);
    if (whole == nullptr) throw py::error_already_set();
    return py::str(py::reinterpret_steal<py::object>(whole));
}

// The frequency piece of a file name: a whole value without a point (28 for 28.0), else its
// shortest text (27.5).
py::str freq_piece(py::handle freq) {
    PyObject* p = freq.ptr();
    // Ints, and bools as an int subclass, are written by their whole number; True gives 1.
    if (PyLong_Check(p)) return whole_number_text(p);
    if (PyFloat_Check(p)) {
        double value = PyFloat_AS_DOUBLE(p);
        // A float of 28.0 gives "28", and 27.5 gives its shortest text; infinities and NaN never
        // take the whole-number branch.
        if (std::isfinite(value) && std::fmod(value, 1.0) == 0.0) return whole_number_text(p);
        return py::str(format_float(value));
    }
    // Another kind of number: the same rule in the host's own arithmetic.
    PyObject* rest = PyNumber_Remainder(p, py::float_(1.0).ptr());
    if (rest == nullptr) throw py::error_already_set();
    bool whole = py::reinterpret_steal<py::object>(rest).equal(py::int_(0));
    // A number that is not whole keeps the host's own text form.
    return whole ? whole_number_text(p) : py::str(freq);
}

// The serial number as text: a text unchanged, a number in decimal.
py::str serial_piece(py::handle sn) {
    if (PyUnicode_Check(sn.ptr())) return py::reinterpret_borrow<py::str>(sn);
    return beam::key_text(sn);
}

}  // namespace

namespace beam {

py::str table_file_name(py::handle sn, py::handle freq, py::handle lumo) {
    // The kit name must be text; an empty one adds no "_" piece.
    if (!PyUnicode_Check(lumo.ptr()))
        throw py::type_error("the kit name must be a str, not " +
                             std::string(Py_TYPE(lumo.ptr())->tp_name));
    // For example, serial "A1", frequency 28.0 and kit "K" give
    // "Beam_Configuration_A1_28GHz_K.json"; an empty kit gives "Beam_Configuration_A1_28GHz.json".
    py::str name = py::str("Beam_Configuration_") + serial_piece(sn) + py::str("_") +
                   freq_piece(freq) + py::str("GHz");
    if (PyUnicode_GET_LENGTH(lumo.ptr()) > 0) name = name + py::str("_") + lumo;
    return name + py::str(".json");
}

// The name always starts with a fixed prefix and ends in ".json", so refusing slash, backslash and
// NUL keeps it a single entry of the directory.
bool keeps_in_directory(py::handle file_name) {
    PyObject* text = file_name.ptr();
    Py_ssize_t end = PyUnicode_GET_LENGTH(text);
    for (Py_UCS4 bad : {Py_UCS4('/'), Py_UCS4('\\'), Py_UCS4(0)}) {
        // PyUnicode_FindChar returns -1 when the character is absent and -2 when it raised.
        Py_ssize_t at = PyUnicode_FindChar(text, bad, 0, end, 1);
        if (at == -2) throw py::error_already_set();
        if (at >= 0) return false;
    }
    return true;
}

}  // namespace beam

py::object BeamManager::generateDefaultBeamTableFile() {
    logger_.info("Generate Beam Table: %s", path());
    return guarded(
        [&] {
            const beam::Names& n = names();
            py::dict table;
            table[n.k_version] = n.version_text;
            table[n.k_sn] = sn_;
            table[n.k_dev_type] = devtype_;
            table[n.k_freq] = freq_;
            table[n.k_lumo_name] = lumo_;
            // table_ is the same dict, so the TX and RX maps added next appear in it as well.
            table_ = table;
            table[n.tx_name] = py::dict();
            table[n.rx_name] = py::dict();
            saveToBeamTableFile(py::none(), py::none());  // its failure is logged by itself
            return beam::ret_data(table_);
        },
        [&] {
            py::object ret = beam::ret_fail(names().error_beam, "BeamTable generating exception");
            logger_.exception("BeamTable generating exception");
            return ret;
        });
}

py::object BeamManager::saveToBeamTableFile(py::object callback, py::object new_table) {
    // A forwarded save names the remote function and passes new_table only when one was given.
    if (!callback.is_none()) {
        py::dict keywords;
        keywords["func_name"] = "_saveToBeamTableFile";
        if (!new_table.is_none()) keywords["new_table"] = new_table;
        return callback(**keywords);
    }
    return guarded(
        [&] {
            logger_.debug("Saving beam file to %s", path());
            py::object table = new_table.is_none() ? table_ : new_table;
            // After a failed or forwarded load there is nothing to write: never null the file.
            if (table.is_none()) throw py::value_error("no beam table in memory to save");
            py::object target = path();
            // An empty path is what load leaves when the name would have left the directory, so
            // nothing is written then.
            if (py::len(target) == 0) throw py::value_error("no beam table file: nothing loaded");
            replace_file_utf8(target, json_text(table, 2));
            return beam::ret_ok();
        },
        [&] {
            py::object ret = beam::ret_fail(names().error_beam_file, "BeamFile saving exception");
            logger_.exception("BeamFile saving exception");
            return ret;
        });
}

}  // namespace orvo::tables
