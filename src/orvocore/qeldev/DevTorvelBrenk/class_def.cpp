// The class TorvelBrenk: its operations in class order, with parameters, defaults and the
// declarations (annotations, documentation) callers may inspect.
#include "platform/class_builder.hpp"
#include "platform/method_declaration.hpp"
#include "torvel_brenk.hpp"

namespace orvo::torvel {

namespace {

const char* const set_lo_freq_doc = R"(Set the lofrequency in kHz.

Args:
    lo_freq (int): LO frequency in kHz, from _lo_freq_min to _lo_freq_max
        (18000000 to 24000000).

Returns:
    RetType: RetCode.OK on success, otherwise RetCode.ERROR_UD_FREQ.

Example:
    setLoFreq(sn="TB-0001", lo_freq=21000000)
)";

const char* const set_rf_freq_doc = R"(Set the RF frequency.

Args:
    rf_freq (int): RF frequency in kHz, from _rf_freq_min to _rf_freq_max
        (26000000 to 29000000).

Returns:
    RetType: RetCode.OK on success, otherwise RetCode.ERROR_UD_FREQ.

Example:
    setRfFreq(sn="TB-0001", rf_freq=28000000)
)";

const char* const set_ref_source_doc = R"(Set the reference source.

Args:
    source (int): 0 INTERNAL, 1 EXTERNAL_10M, 2 EXTERNAL_100M.

Returns:
    RetType: RetCode.OK on success, otherwise RetCode.ERROR_INVALID_PARAMETER.

Example:
    setRefSource(sn="TB-0001", source=1)
)";

const char* const set_trx_doc = R"(Set the TRx.

Args:
    trx (int): 0 STANDBY, 1 TX, 2 RX, 3 SLEEP.

Returns:
    RetType: RetCode.OK on success, otherwise RetCode.ERROR_INVALID_PARAMETER.

Example:
    setTRx(sn="TB-0001", trx=1)
)";

const char* const set_tx_gain_doc = R"(Set the TX gain in dB.

Args:
    gain_db (int): TX gain in whole dB, 0 to 20 (attenuator step 80 - 4 x gain_db).

Returns:
    RetType: RetCode.OK on success, otherwise RetCode.ERROR_INVALID_PARAMETER.

Example:
    setTxUdGain(sn="TB-0001", gain_db=10)
)";

const char* const set_rx_gain_doc = R"(Set the RX gain in dB.

Args:
    gain_db (int): RX gain in whole dB, 0 to 20 (attenuator step 80 - 4 x gain_db).

Returns:
    RetType: RetCode.OK on success, otherwise RetCode.ERROR_INVALID_PARAMETER.

Example:
    setRxUdGain(sn="TB-0001", gain_db=10)
)";

}  // namespace

void define_class(py::module_& m) {
    ClassBuilder b(m, "TorvelBrenk", m.attr("Device"), "TorvelBrenk class");
    set_class(b.type());
    // Fixed when the class is defined, as a plain integer.
    py::int_ internal(m.attr("_REF_SOURCE").attr("INTERNAL").attr("value"));

    b.def_init(after_base_init);
    b.def("_initDevCmd", init_dev_cmd);
    b.def("setLoFreq", set_lo_freq, py::arg("lo_freq") = 21000000);
    b.def("getLoFreq", get_lo_freq);
    b.def("getLoStatus", get_lo_status);
    b.def("setRfFreq", set_rf_freq, py::arg("rf_freq") = 28000000);
    b.def("getRfFreq", get_rf_freq);
    b.def("setRefSource", set_ref_source, py::arg("source") = internal);
    b.def("getRefSource", get_ref_source);
    b.def("setAzElBeam", set_az_el_beam, py::arg("azimuth"), py::arg("elevation"),
          py::arg("gain") = 0);
    b.def("setBeam", set_beam, py::arg("theta"), py::arg("phi"), py::arg("gain") = 0);
    b.def("setTRx", set_trx, py::arg("trx"));
    b.def("getTRx", get_trx);
    b.def("setRxUdGain", set_rx_ud_gain, py::arg("gain_db"));
    b.def("setTxUdGain", set_tx_ud_gain, py::arg("gain_db"));
    b.def("checkHarmonic", check_harmonic, py::arg("lo_freq"), py::arg("if_freq"),
          py::arg("bandwidth"));

    py::handle cls = b.type();
    py::int_ zero(0);
    declare_method(m, cls, "_initDevCmd", "Device specific command initialization.", {});
    declare_method(m, cls, "setLoFreq", set_lo_freq_doc, {{"lo_freq", "int", py::int_(21000000)}});
    declare_method(m, cls, "getLoFreq", "Get the LO frequency in kHz.", {});
    declare_method(m, cls, "getLoStatus", "Get the LO lock status.", {});
    declare_method(m, cls, "setRfFreq", set_rf_freq_doc, {{"rf_freq", "int", py::int_(28000000)}});
    declare_method(m, cls, "getRfFreq", "Get the RF frequency in kHz.", {});
    declare_method(m, cls, "setRefSource", set_ref_source_doc, {{"source", "int", internal}});
    declare_method(m, cls, "getRefSource", "Get the reference source.", {});
    declare_method(m, cls, "setAzElBeam", "Set the beam by azimuth and elevation in degrees.",
                   {{"azimuth", "float"}, {"elevation", "float"}, {"gain", "int", zero}},
                   "RetType");
    declare_method(m, cls, "setBeam", "Set the beam by theta and phi in degrees.",
                   {{"theta", "int"}, {"phi", "int"}, {"gain", "int", zero}});
    declare_method(m, cls, "setTRx", set_trx_doc, {{"trx", "int"}});
    declare_method(m, cls, "getTRx", "Get the TRx state.", {});
    declare_method(m, cls, "setRxUdGain", set_rx_gain_doc, {{"gain_db", "int"}});
    declare_method(m, cls, "setTxUdGain", set_tx_gain_doc, {{"gain_db", "int"}});
    declare_method(m, cls, "checkHarmonic",
                   "Check whether the IF lies in a harmonic window of the LO (kHz).",
                   {{"lo_freq", "int"}, {"if_freq", "int"}, {"bandwidth", "int"}});
    b.finish();
}

}  // namespace orvo::torvel
