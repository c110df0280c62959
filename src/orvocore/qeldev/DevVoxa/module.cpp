// The up/down-converter box driver module.
#include <pybind11/pybind11.h>

#include "voxa.hpp"

namespace py = pybind11;

PYBIND11_MODULE(DevVoxa, m) {
    m.doc() = "Driver of the up/down-converter box.";
    orvo::voxa::set_module(m);

    // Outside names, bound in this order like the host's module globals.
    m.attr("Union") = py::module_::import("typing").attr("Union");
    py::module_ utils = py::module_::import("orvocore.QelUtils");
    m.attr("RetType") = utils.attr("RetType");
    m.attr("RspType") = utils.attr("_RspType");
    py::module_ pub = py::module_::import("orvocore.QelPublic");
    for (const char* name : {"RetCode", "UD_SN_TYPE", "UD_LO_CONFIG"})
        m.attr(name) = pub.attr(name);

    // The converter module, loaded now unless the host has it already; the box derives from
    // its very class.
    m.attr("UDConverter") = py::module_::import("orvocore.qeldev.DevConverter").attr("UDConverter");

    orvo::voxa::define_voxa_class(m);
}
