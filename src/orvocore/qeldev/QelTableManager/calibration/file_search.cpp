#include "calibration/calibration.hpp"
#include "platform/files_dir.hpp"
#include "platform/host.hpp"
#include "platform/numbers.hpp"

namespace orvo::tables {

namespace {

// The frequency text of a calibration file name: after its last "_", before "GHz<ext>".
// Kept in host text, so that a name the file system gives with undecodable bytes still works.
py::object file_frequency(py::handle path, const py::str& unit) {
    py::object name = host_attr("os.path", "basename")(path);
    py::object text = name.attr("rpartition")("_")[py::int_(2)];
    return host_float(text.attr("split")(unit, 1)[py::int_(0)]);
}

}  // namespace

// Lists <sn>*GHz<ext> in the files directory. The serial number and extension match
// literally, and a serial number that could name another directory finds nothing.
py::object CalibrationManager::searchCaliFile(py::object extension) {
    freq_list_ = py::list();
    if (!default_dir_) absent("defaultDir");
    // Host text throughout: a serial number with undecodable bytes names its own files.
    py::str sn(sn_);
    if (!is_safe_name_part(sn)) return py::bool_(false);

    py::object escape = host_attr("glob", "escape");
    py::object pattern = host_attr("os.path", "join")(
        escape(*default_dir_), escape(sn) + py::str("*GHz") + escape(extension));
    py::object found = py::bool_(false);
    py::list frequencies;
    freq_list_ = frequencies;
    py::str unit = py::str("GHz") + py::str(extension);
    for (auto path : host_attr("glob", "glob")(pattern)) {
        py::object freq = file_frequency(path, unit);
        if (freq.equal(freq_)) found = py::reinterpret_borrow<py::object>(path);
        frequencies.append(freq);
    }
    frequencies.attr("sort")();
    return found;
}

}  // namespace orvo::tables
