/*
 * Exposes LumoManager to the host as LumoTableManager, with the keyword names and defaults that
 * callers pass. Constructor defaults are path "files/", num_polar 1, an empty support_dev list and
 * is_web_mode false. Internal state is exposed only through read-only properties, so the host can
 * read but not reassign it. A static check is wrapped in a lambda so that it can still be called
 * on an instance.
 */
#include "kit/kit.hpp"

namespace orvo::tables {

// Operations under their host names; private ones as the host would mangle them.
void define_lumo_table_manager(py::module_& m) {
    using LM = LumoManager;
    // One None object serves as the default for every optional argument below.
    auto none = py::none();
    py::class_<LM>(m, "LumoTableManager")
        .def(py::init<py::object, py::object, py::object, py::object, py::object, py::object>(),
             py::arg("devtype"), py::arg("total_ch"), py::arg("path") = "files/",
             py::arg("num_polar") = 1, py::arg("support_dev") = py::list(),
             py::arg("is_web_mode") = false)
        .def("_selectLumo", &LM::selectLumo, py::arg("kitName"))
        .def("getLumoInfo", &LM::getLumoInfo, py::arg("kitName") = none, py::arg("local") = false)
        .def("saveLumoFile", &LM::saveLumoFile, py::arg("kitName") = none,
             py::arg("callback") = none, py::arg("check") = true, py::arg("context") = none)
        .def("deleteLumoInfo", &LM::deleteLumoInfo, py::arg("kitName"), py::arg("callback") = none,
             py::arg("check") = true)
        .def("_LumoTableManager__renameLumo", &LM::renameLumo, py::arg("oldName"),
             py::arg("newName"), py::arg("callback") = none)
        .def("_LumoTableManager__writeCSVRow", &LM::writeCSVRow, py::arg("writer"),
             py::arg("table"), py::arg("field"))
        .def("computeLumoFullName", &LM::computeLumoFullName, py::arg("kitName"))
        .def(
            "_LumoTableManager__checkLumoTimeFormat",
            [](LM&, py::object time_str) { return LM::checkLumoTimeFormat(time_str); },
            py::arg("time_str"))
        .def("parse", &LM::parse)
        .def("getLumoList", &LM::getLumoList, py::arg("force_refresh") = false,
             py::arg("callback") = none)
        .def("_getLumoTablePath", &LM::getLumoTablePath)
        .def("setLumoInfo", &LM::setLumoInfo, py::arg("kitName"), py::arg("spacing"),
             py::arg("steeringH"), py::arg("steeringV"), py::arg("offsetTx"), py::arg("offsetRx"),
             py::arg("custom") = 1, py::arg("callback") = none, py::arg("dev_type") = none,
             py::arg("newKitName") = none)
        .def("_LumoTableManager__checkLumoField", &LM::checkLumoField, py::arg("field_name"),
             py::arg("field"))
        .def_property_readonly("_LumoTableManager__devtype", &LM::devtype)
        .def_property_readonly("_num_polarization", &LM::num_polarization)
        .def_property_readonly("_LumoTableManager__supportDevs", &LM::support_devs)
        .def_property_readonly("_LumoTableManager__totol_ch", &LM::total_ch)
        .def_property_readonly("_lumo_name", &LM::lumo_name)
        .def_property_readonly("_LumoTableManager__web_mode", &LM::web_mode)
        .def_property_readonly("_LumoTable", &LM::table)
        .def_property_readonly("_LumoTableManager__defaultDir", &LM::default_dir)
        .def_property_readonly("_LumoTableManager__fieldlimit", &LM::field_limit);
}

}  // namespace orvo::tables
