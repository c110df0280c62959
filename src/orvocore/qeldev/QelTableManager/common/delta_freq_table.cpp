/*
 * Reads the delta frequency for one serial number from a CSV file in the files directory and
 * serves it to the host as UDDeltaFreqTableManager. The constructor keeps sn and the directory
 * text, and starts the delta at 0. parse takes the first usable row of <dir>/<sn>.csv and stores
 * its first cell as an integer. getUDDeltaFreq wraps whatever is stored, so it gives 0 before
 * parse or after a parse that found nothing. parse reports a missing file, a file with no value,
 * or a host Exception while reading as WARNING or ERROR records instead of raising; only a non-str
 * sn raises.
 */
#include "common/delta_freq_table.hpp"

#include <utility>

#include "common/common.hpp"
#include "platform/arguments.hpp"
#include "platform/files_dir.hpp"
#include "platform/host.hpp"
#include "platform/host_io.hpp"
#include "platform/numbers.hpp"
#include "platform/result.hpp"

namespace orvo::tables {

DeltaFreqTable::DeltaFreqTable(py::object sn)
    : logger_("UDDeltaTbl"),
      sn_(std::move(sn)),
      default_dir_(files_dir_text()),
      delta_freq_(py::int_(0)) {}

py::object DeltaFreqTable::parse() {
    // The file is exactly <files dir>/<sn>.csv: the serial number is never a pattern and never
    // leads outside the directory.
    if (!py::isinstance<py::str>(sn_)) throw py::type_error("sn must be a str");
    // Host text throughout, so that a name with undecodable bytes names its own file.
    bool safe = is_safe_name_part(sn_);
    py::object name =
        py::reinterpret_steal<py::object>(PyUnicode_Concat(sn_.ptr(), py::str(".csv").ptr()));
    if (!name) throw py::error_already_set();
    py::object path = host_attr("os.path", "join")(default_dir_, name);
    // A name that fails is_safe_name_part gets the same WARNING as a missing file, and nothing is
    // looked up for it; lexists also counts a link whose target is gone.
    if (!safe || !truthy(host_attr("os.path", "lexists")(path))) {
        py::object ret = make_ret("WARNING", "Delta csv not exist, skip it");
        logger_.warning("Delta csv not exist, skip it");
        return ret;
    }
    logger_.info("Delta csv path: %s", path);

    py::object ret = make_ret();
    ClosingStream file;
    try {
        file.stream = open_csv_text(path);
        bool found = false;
        for (auto row : csv_reader(file.stream)) {
            // Empty rows carry no first cell and are passed over.
            if (py::len(row) == 0) continue;
            py::object first = row[py::int_(0)];
            // A row repeating the serial number and a row whose first cell starts with "#" are
            // both skipped. With sn "SN1", rows ["SN1"], ["#c"], ["250","x"] set the delta to 250.
            if (first.equal(sn_) || truthy(first.attr("startswith")("#"))) continue;
            // If this conversion raises an Exception, the handler below turns it into the ERROR
            // record, and the delta keeps its earlier value.
            delta_freq_ = host_int(first);
            logger_.info("Update delta freq to %d", delta_freq_);
            found = true;
            break;
        }
        if (!found) {
            ret = make_ret("WARNING", "No delta freq info, skip it");
            logger_.warning("No delta freq info, skip it");
        }
    } catch (py::error_already_set& e) {
        // Only Exception subclasses become the ERROR record; anything else, such as
        // KeyboardInterrupt, propagates.
        if (!e.matches(PyExc_Exception)) throw;
        ret = make_ret("ERROR", "Exception while delta csv parsing");
        logger_.exception("Exception while delta csv parsing");
    }
    return ret;
}

// Needs no parse first; it wraps 0 until a parse stores a value.
py::object DeltaFreqTable::getUDDeltaFreq() const { return make_ret_data(delta_freq_); }

void define_delta_freq_table(py::module_& m) {
    py::class_<DeltaFreqTable>(
        m, "UDDeltaFreqTableManager",
        "Provides the delta frequency between LO and IF of a dual-channel up/down converter.\n\n"
        "The difference between the LO and IF frequencies must be larger than this delta for\n"
        "EVM performance. Used only for the dual-channel converter models.")
        .def(py::init<py::object>(), py::arg("sn"))
        .def("parse", &DeltaFreqTable::parse)
        .def("getUDDeltaFreq", &DeltaFreqTable::getUDDeltaFreq);
}

}  // namespace orvo::tables
