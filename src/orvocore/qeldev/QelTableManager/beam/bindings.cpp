/*
 * Exposes BeamManager to Python as BeamPatternTableManager. Operations private to the class are
 * bound under the host's mangled names (_BeamPatternTableManager__x), so host code using those
 * spellings reaches them. The rest keep their underscore or public names. Defaults of the
 * arguments are set here. Every field is exposed as a read-only property under the same mangled
 * names, with no setter. Each property returns the field's current object, so a reload that
 * replaces table_ shows up in _BeamTable.
 */
#include "beam/beam.hpp"
#include "beam/names.hpp"

namespace orvo::tables {

// Operations in declaration order; private ones under the names the host would mangle them to.
void define_beam_manager(py::module_& m) {
    // The names are set up from the module before the class is built, so names() is ready before
    // any bound method runs.
    beam::init_names(m);
    using BM = BeamManager;
    py::class_<BM>(m, "BeamPatternTableManager")
        .def(py::init<py::object, py::object, py::object, py::object, py::object, py::object>(),
             py::arg("sn"), py::arg("devtype"), py::arg("num_beam"), py::arg("rf_layout"),
             py::arg("check_funcs"), py::arg("is_web_mode") = false)
        .def("_updateFreq", &BM::updateFreq, py::arg("freq"), py::arg("DR"), py::arg("comDR"),
             py::arg("eleDR"))
        .def("_updateLumo", &BM::updateLumo, py::arg("kitName"))
        .def("getBeamIdStorage", &BM::getBeamIdStorage)
        .def("_load", &BM::load, py::arg("freq"), py::arg("lumo") = "",
             py::arg("callback") = py::none())
        .def("_BeamPatternTableManager__generateDefaultBeamTableFile",
             &BM::generateDefaultBeamTableFile)
        .def(
            "_BeamPatternTableManager__generateDefaultBeam",
            [](BM& self, py::object beam, py::object beam_type, py::object mode) {
                self.generateDefaultBeam(beam, beam_type, mode);
            },
            py::arg("beam"), py::arg("beam_type"), py::arg("mode"))
        .def("_saveToBeamTableFile", &BM::saveToBeamTableFile, py::arg("callback") = py::none(),
             py::arg("new_table") = py::none())
        .def("getBeamPattern", &BM::getBeamPattern, py::arg("mode"), py::arg("beamId"))
        .def("setBeamPattern", &BM::setBeamPattern, py::arg("mode"), py::arg("beamId"),
             py::arg("beamType"), py::arg("config") = py::none(),
             py::arg("description") = py::none(), py::arg("save") = true)
        .def(
            "_BeamPatternTableManager__validateChannelConfig",
            [](BM& self, py::object config, py::object mode) {
                // Wrapped for the same handle conversion; the check result is returned as it is.
                return self.validateChannelConfig(config, mode);
            },
            py::arg("config"), py::arg("mode"))
        .def("_getBatchBeamPattern", &BM::getBatchBeamPattern,
             py::arg("mode_filter") = m.attr("BTModeFilter").attr("ALL"),
             py::arg("callback") = py::none())
        .def("_setBatchBeamPattern", &BM::setBatchBeamPattern, py::arg("batch_config"),
             py::arg("option"), py::arg("callback"))
        .def_property_readonly("_BeamTable", &BM::beam_table)
        .def_property_readonly("_BeamPatternTableManager__web_mode", &BM::web_mode)
        .def_property_readonly("_BeamPatternTableManager__func_beam_checking", &BM::beam_check)
        .def_property_readonly("_BeamPatternTableManager__func_ic_gain_checking",
                               &BM::ic_gain_check)
        .def_property_readonly("_BeamPatternTableManager__defaultDir", &BM::default_dir)
        .def_property_readonly("_BeamPatternTableManager__path", &BM::path)
        .def_property_readonly("_BeamPatternTableManager__sn", &BM::sn)
        .def_property_readonly("_BeamPatternTableManager__devtype", &BM::devtype)
        .def_property_readonly("_BeamPatternTableManager__num_beam", &BM::num_beam)
        .def_property_readonly("_BeamPatternTableManager__freq", &BM::freq)
        .def_property_readonly("_BeamPatternTableManager__DR", &BM::dr)
        .def_property_readonly("_BeamPatternTableManager__COMDR", &BM::com_dr)
        .def_property_readonly("_BeamPatternTableManager__ELEDR", &BM::ele_dr)
        .def_property_readonly("_BeamPatternTableManager__lumo", &BM::lumo)
        .def_property_readonly("_BeamPatternTableManager__num_board", &BM::num_board)
        .def_property_readonly("_BeamPatternTableManager__num_ic_per_board", &BM::num_ic_per_board)
        .def_property_readonly("_BeamPatternTableManager__num_channel_per_ic",
                               &BM::num_channel_per_ic)
        .def_property_readonly("_BeamPatternTableManager__totalCH", &BM::total_ch);
}

}  // namespace orvo::tables
