/*
 * Exposes CalibrationManager to the host as the class CalibrationTableManager, with the host
 * names, keyword names and defaults its callers use. Names that begin with
 * "_CalibrationTableManager__" are what host code inside that class reaches through a
 * double-underscore attribute, so those calls resolve unchanged. State is exposed only through
 * read-only properties, so assigning any of them from the host raises AttributeError. Some getters
 * raise AttributeError until their value exists.
 */
#include "calibration/calibration.hpp"

namespace orvo::tables {

// Operations in declaration order; private ones under the names the host would mangle them to.
void define_calibration_manager(py::module_& m) {
    using CM = CalibrationManager;
    // The constructor takes every argument as a plain host object, so this layer does no
    // conversion or type check. The default rf_mode_str of _getBoardsOffset is read once, when
    // this function runs, from RFMode.TX.name in m. RFMode must therefore already be defined in
    // the module before registration.
    py::class_<CM>(m, "CalibrationTableManager")
        .def(py::init<py::object, py::object, py::object, py::object, py::object, py::object>(),
             py::arg("sn"), py::arg("freq"), py::arg("rf_layout"), py::arg("support_polar") = false,
             py::arg("is_web_mode") = false, py::arg("fetchCsvFromFile") = true)
        .def("_searchCaliFile", &CM::searchCaliFile, py::arg("extension") = ".csv")
        .def("_CalibrationTableManager__updateDict", &CM::updateDict, py::arg("srcDict"),
             py::arg("key"), py::arg("value"))
        .def("_CalibrationTableManager__basicCheck", &CM::basicCheck, py::arg("table"))
        .def("parse", &CM::parse, py::arg("freq"), py::arg("fileObject") = py::none(),
             py::arg("exportToJson") = false)
        .def("parseRawJson", &CM::parseRawJson)
        .def("checkCaliTableLocation", &CM::checkCaliTableLocation)
        .def("getFrequencyList", &CM::getFrequencyList, py::arg("force_refresh") = false)
        .def("queryCaliTableVer", &CM::queryCaliTableVer)
        .def("_getBoardsOffset", &CM::getBoardsOffset, py::arg("boards"),
             py::arg("rf_mode_str") = m.attr("RFMode").attr("TX").attr("name"), py::arg("chip") = 1)
        .def("getDR", &CM::getDR, py::arg("rf_mode") = py::none())
        .def("_CalibrationTableManager__getXXXDR", &CM::getXXXDR, py::arg("key"))
        .def("getCOMDR", &CM::getCOMDR)
        .def("getELEDR", &CM::getELEDR)
        .def("_getBoardCOMDR", &CM::getBoardCOMDR, py::arg("mode"), py::arg("board_idx"))
        .def("_getBoardELEDR", &CM::getBoardELEDR, py::arg("mode"), py::arg("board_idx"))
        .def("_getTC", &CM::getTC)
        .def("_CalibrationTableManager__appendComDictToList", &CM::appendComDictToList,
             py::arg("comDict"), py::arg("min"), py::arg("max"))
        .def("_searchComStepDR", &CM::searchComStepDR, py::arg("board"), py::arg("rf_mode_str"),
             py::arg("min"), py::arg("max"), py::arg("polar") = py::none())
        .def("_getComData", &CM::getComData, py::arg("rf_mode_str"), py::arg("board"),
             py::arg("chip"), py::arg("channel"), py::arg("gain"), py::arg("phase"),
             py::arg("com_list"))
        .def_property_readonly("sn", &CM::sn)
        .def_property_readonly("_freq_list", &CM::freq_list)
        .def_property_readonly("_num_board", &CM::num_board)
        .def_property_readonly("_num_ic_per_board", &CM::num_ic_per_board)
        .def_property_readonly("_num_channel_per_ic", &CM::num_channel_per_ic)
        .def_property_readonly("_cali_table_ver_limit", &CM::cali_table_ver_limit)
        .def_property_readonly("_CaliTable", &CM::table)
        .def_property_readonly("defaultDir", &CM::default_dir)
        .def_property_readonly("path_cali", &CM::path_cali);
}

}  // namespace orvo::tables
