// Constructor tail and the box's command table.
#include "platform/class_builder.hpp"
#include "voxa.hpp"

namespace orvo::voxa {

namespace {
// Reference frequencies are kept in kHz, so 100000 kHz is the 100 MHz reference appended below.
const long external_ref_100m_khz = 100000;
}  // namespace

void after_base_init(py::object self) {
    device_logger(self).debug("%s init", globals().short_name());
    py::setattr(self, "_dfu_support", py::bool_(true));
    // The append comes after _initDevStruct, so it works on whatever _ref_external holds once that
    // call returns.
    self.attr("_initDevStruct")();
    // The box also takes a 100 MHz external reference.
    self.attr("_ref_external")["supported_freq"].attr("append")(external_ref_100m_khz);
}

void init_dev_cmd(py::object self) {
    // The base class builds its command table first. The four entries below are then added to it
    // or overwrite it, each pairing a box command with a string response.
    super_attr(voxa_class(), self, "_initDevCmd")();
    py::object text = globals().get("RspType").attr("RSP_STRING");
    py::object table = self.attr("_cmd_list");
    table["_qSN"] = py::make_tuple("GET_VOXA_SN", text);
    table["_qModSN"] = py::make_tuple("GET_MODULE_SN", text);
    table["_getLOConfig"] = py::make_tuple("GET_LO_CONFIG", text);
    table["_setLOConfig"] = py::make_tuple("SET_LO_CONFIG", text);
}

}  // namespace orvo::voxa
