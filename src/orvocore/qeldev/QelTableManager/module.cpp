// The table module: calibration, beam-pattern, antenna-kit and delta-frequency tables.
#include <pybind11/pybind11.h>

#include "beam/beam.hpp"
#include "calibration/calibration.hpp"
#include "common/common.hpp"
#include "kit/kit.hpp"

namespace py = pybind11;

PYBIND11_MODULE(QelTableManager, m) {
    namespace tables = orvo::tables;
    m.doc() = "Calibration, beam-pattern, antenna-kit and delta-frequency tables.";

    // Outside names the operations use, bound once at load like module globals.
    py::module_ utils = py::module_::import("orvocore.QelUtils");
    m.attr("_Utils") = utils.attr("_Utils");
    m.attr("RetType") = utils.attr("RetType");
    py::module_ pub = py::module_::import("orvocore.QelPublic");
    for (const char* name : {"RFMode", "BeamType", "RetCode", "NembRFMode"})
        m.attr(name) = pub.attr(name);
    m.attr("POL") = pub.attr("POLARIZATION");

    // Definitions in their fixed order.
    tables::define_beam_table_enums(m);
    tables::define_beam_manager(m);
    tables::define_quillet_cali(m);
    tables::define_calibration_manager(m);
    tables::define_lumo_field(m);
    tables::define_lumo_table_manager(m);
    tables::define_delta_freq_table(m);
    tables::define_table_db(m);
    tables::define_placeholders(m);
}
