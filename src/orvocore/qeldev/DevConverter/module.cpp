// The up/down-converter driver module.
#include <pybind11/pybind11.h>

#include "converter.hpp"

namespace py = pybind11;

// Names are bound on the module before the enums and the class are defined, because
// define_converter_class reads m.Device and m.PellState. The operations look names up through
// bound() at call time, so replacing a module attribute later changes what they use.
PYBIND11_MODULE(DevConverter, m) {
    namespace conv = orvo::converter;
    m.doc() = "Driver of the up/down frequency converter.";
    // This must run before anything calls bound() or module_short_name().
    conv::set_module_name(m.attr("__name__").cast<std::string>());

    // Outside names, bound in this order like the host's module globals.
    m.attr("Decimal") = py::module_::import("decimal").attr("Decimal");
    py::module_ enum_mod = py::module_::import("enum");
    m.attr("Enum") = enum_mod.attr("Enum");
    m.attr("auto") = enum_mod.attr("auto");
    m.attr("sleep") = py::module_::import("time").attr("sleep");
    m.attr("Union") = py::module_::import("typing").attr("Union");

    py::module_ utils = py::module_::import("orvocore.QelUtils");
    m.attr("RetType") = utils.attr("RetType");
    m.attr("VER") = utils.attr("VER");
    m.attr("RspType") = utils.attr("_RspType");

    py::module_ pub = py::module_::import("orvocore.QelPublic");
    for (const char* name :
         {"DevInterface", "RetCode", "UDFreq", "PellState", "PELL_SYS", "UD_PLO", "UD_REF"})
        m.attr(name) = pub.attr(name);

    py::module_ device = py::module_::import("orvocore.qeldev.device");
    m.attr("Device") = device.attr("Device");
    m.attr("QelDevType") = device.attr("QelDevType");

    conv::define_enums(m);
    conv::define_converter_class(m);
}
