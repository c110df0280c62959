#include <cmath>
#include <cstdio>
#include <string>

#include "beam/beam.hpp"
#include "beam/names.hpp"
#include "platform/guard.hpp"
#include "platform/host.hpp"
#include "platform/json_text.hpp"
#include "platform/text_format.hpp"

namespace orvo::tables {

using beam::names;

namespace {

// printf's "%.1f", as the host's "%.1f" % value writes it.
py::str one_decimal(double value) {
    if (std::isnan(value)) return py::str("nan");
    int size = std::snprintf(nullptr, 0, "%.1f", value);
    std::string out(static_cast<std::size_t>(size) + 1, '\0');
    std::snprintf(out.data(), out.size(), "%.1f", value);
    out.resize(static_cast<std::size_t>(size));
    return py::str(out);
}

// A version value as the "Beam Table version" line shows it.
py::object version_shown(py::handle version) {
    if (PyUnicode_Check(version.ptr()) || version.is_none())
        return py::reinterpret_borrow<py::object>(version);
    return py::str(format_value(version));
}

bool is_text(py::handle value, const py::str& text) {
    return PyUnicode_Check(value.ptr()) && PyUnicode_Compare(value.ptr(), text.ptr()) == 0;
}

}  // namespace

py::object BeamManager::loading_failure() {
    py::object ret = beam::ret_fail(names().error_beam, "BeamTable loading exception");
    logger_.exception("BeamTable loading exception");
    return ret;
}

py::object BeamManager::load(py::object freq, py::object lumo, py::object callback) {
    // Not guarded: a frequency that is not a number fails here, whatever the log level.
    double value = PyFloat_AsDouble(freq.ptr());
    if (value == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    if (logger_.isEnabledFor(Logger::INFO))
        logger_.info("Loading Beam Table by: %sGHz, LUMO_NAME: '%s'", one_decimal(value), lumo);

    table_ = py::none();
    freq_ = freq;
    lumo_ = lumo;
    bool unsafe = false;
    if (path_) {
        py::str name = beam::table_file_name(sn_, freq_, lumo_);
        unsafe = !beam::keeps_in_directory(name);
        // A name that would leave the directory gives no path: nothing may be written until
        // a good load, not even to the previous file.
        path_ =
            unsafe ? py::object(names().empty) : host_attr("os.path", "join")(*default_dir_, name);
    }

    // A forwarded load touches no file, so any name may go to the remote owner.
    if (!callback.is_none()) {
        py::dict keywords;
        keywords["func_name"] = "_load";
        keywords["freq"] = freq;
        keywords["lumo"] = lumo;
        keywords["devtype"] = devtype_;
        keywords["num_beam"] = num_beam_;
        keywords["rf_layout"] = py::make_tuple(num_board_, num_ic_per_board_, num_channel_per_ic_);
        keywords["check_funcs"] = py::none();
        keywords["web_client_id"] = py::none();
        return callback(**keywords);
    }

    if (unsafe) {
        return guarded(
            [&]() -> py::object {
                throw py::value_error(
                    "the serial number or kit name would place the beam table file outside its "
                    "directory");
            },
            [&] { return loading_failure(); });
    }
    return guarded([&] { return read_or_generate(); },
                   [&] {
                       // Never keep a table that was only partly read or converted.
                       table_ = py::none();
                       return loading_failure();
                   });
}

py::object BeamManager::read_or_generate() {
    const beam::Names& n = names();
    py::object file = path();
    if (!host_attr("os.path", "exists")(file).cast<bool>()) {
        py::object dir = default_dir();
        if (!host_attr("os.path", "isdir")(dir).cast<bool>())
            host_attr("os", "makedirs")(dir, py::arg("exist_ok") = true);
        return generateDefaultBeamTableFile();
    }

    py::object table = json_parse(read_utf8_text(file));
    table_ = table;
    if (!PyDict_Check(table.ptr())) throw py::type_error("the beam table file holds no map");

    py::object version = beam::dict_get(table, n.k_version);
    if (!version || version.is_none()) {
        version = beam::dict_get(table, n.k_old_version);
        if (!version) version = py::none();
        logger_.info("Beam Table version: %s", version_shown(version));
        if (is_text(version, py::str("v1.1.0"))) {
            py::object failed = upgrade_v110(table);
            if (!failed.is_none()) {
                table_ = py::none();
                return failed;
            }
        }
    } else {
        logger_.info("Beam Table version: %s", version_shown(version));
    }
    logger_.info("Loaded Beam Table from: %s", file);
    if (!is_text(version, n.version_text))
        logger_.info("Upgrade Beam Table version to %s", n.version);

    py::object saved = saveToBeamTableFile(py::none(), py::none());
    if (!beam::is_ok(saved)) return saved;
    return beam::ret_data(table_);
}

}  // namespace orvo::tables
