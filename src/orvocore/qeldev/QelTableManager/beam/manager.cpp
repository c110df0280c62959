/*
 * Holds one device's beam-table state: its serial number, device type, beam count, RF layout,
 * current frequency and kit name, the owner's check functions and the table itself. The
 * constructor fills every field. Outside web mode it also resolves the files directory anew and
 * sets the table path to an empty text. In web mode both stay unset, so default_dir() and path()
 * raise an attribute error named like the host class's private attributes. updateFreq and
 * updateLumo only replace state and never touch the loaded table.
 */
#include <utility>
#include <vector>

#include "beam/beam.hpp"
#include "beam/names.hpp"
#include "platform/arguments.hpp"
#include "platform/host.hpp"
#include "platform/unpack.hpp"

namespace orvo::tables {

namespace {

// Uses the host's own multiplication, so any number kinds the layout holds combine as the host
// would, and a failure surfaces as the host's exception.
py::object multiply(py::handle a, py::handle b) {
    PyObject* out = PyNumber_Multiply(a.ptr(), b.ptr());
    if (out == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(out);
}

}  // namespace

BeamManager::BeamManager(py::object sn, py::object devtype, py::object num_beam,
                         py::object rf_layout, py::object check_funcs, py::object is_web_mode)
    : logger_("BeamTbl"),
      web_mode_(std::move(is_web_mode)),
      beam_check_(py::none()),
      ic_gain_check_(py::none()) {
    // The checks come from the first two items of check_funcs; when none are given, both checks
    // stay None.
    if (!check_funcs.is_none()) {
        beam_check_ = check_funcs[py::int_(0)];
        ic_gain_check_ = check_funcs[py::int_(1)];
    }
    if (!truthy(web_mode_)) {
        // Asked at every construction: hosts and tests replace the files directory.
        py::object dir = host_attr("orvocore.QelUtils", "_Utils").attr("_get_files_dir")();
        default_dir_ = host_attr("os.path", "join")(host_attr("os", "fspath")(dir), "BeamTable");
        path_ = beam::names().empty;
    }
    sn_ = std::move(sn);
    devtype_ = std::move(devtype);
    num_beam_ = std::move(num_beam);
    freq_ = py::none();
    dr_ = py::dict();
    com_dr_ = py::dict();
    ele_dr_ = py::dict();
    lumo_ = beam::names().empty;
    // A callable layout is called once, here. Its result must unpack into exactly three values:
    // boards, ICs per board and channels per IC.
    py::object layout = PyCallable_Check(rf_layout.ptr()) ? rf_layout() : rf_layout;
    std::vector<py::object> values = unpack_exactly(layout, 3);
    num_board_ = values[0];
    num_ic_per_board_ = values[1];
    num_channel_per_ic_ = values[2];
    // For example, a layout of (2, 4, 4) gives 2 * 4 * 4 = 32 channels in all.
    total_ch_ = multiply(multiply(num_board_, num_ic_per_board_), num_channel_per_ic_);
    table_ = py::none();
}

void BeamManager::updateFreq(py::object freq, py::object dr, py::object com_dr, py::object ele_dr) {
    freq_ = std::move(freq);
    dr_ = std::move(dr);
    com_dr_ = std::move(com_dr);
    ele_dr_ = std::move(ele_dr);
}

void BeamManager::updateLumo(py::object kit_name) { lumo_ = std::move(kit_name); }

py::object BeamManager::getBeamIdStorage() const { return beam::ret_data(num_beam_); }

py::object BeamManager::default_dir() const {
    // Unset only when the manager was built in web mode.
    if (!default_dir_)
        raise_no_attribute("BeamPatternTableManager", "_BeamPatternTableManager__defaultDir");
    return *default_dir_;
}

py::object BeamManager::path() const {
    if (!path_) raise_no_attribute("BeamPatternTableManager", "_BeamPatternTableManager__path");
    return *path_;
}

}  // namespace orvo::tables
