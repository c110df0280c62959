// The dual beamformer-box driver module.
#include <pybind11/pybind11.h>

#include "torvel_brenk.hpp"

namespace py = pybind11;

PYBIND11_MODULE(DevTorvelBrenk, m) {
    namespace torvel = orvo::torvel;
    m.doc() = "Driver of the dual beamformer box (TorvelBrenk).";
    torvel::set_module(m);

    // Outside names, bound in this order like the host's module globals.
    m.attr("Device") = py::module_::import("orvocore.qeldev.device").attr("Device");
    m.attr("RetCode") = py::module_::import("orvocore.QelPublic").attr("RetCode");
    py::module_ utils = py::module_::import("orvocore.QelUtils");
    m.attr("RspType") = utils.attr("_RspType");
    m.attr("RetType") = utils.attr("RetType");

    // Attenuator steps of 0.25 dB, not decibels.
    m.attr("_MAX_GAIN_DB") = 80;
    torvel::define_enums(m);
    torvel::define_class(m);
}
