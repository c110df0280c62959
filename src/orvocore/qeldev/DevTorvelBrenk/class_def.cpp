// The class TorvelBrenk: its operations in class order, with parameters, defaults and the
// declarations (annotations, documentation) callers may inspect.
#include <string>

#include "platform/class_builder.hpp"
#include "platform/method_declaration.hpp"
#include "torvel_brenk.hpp"

namespace orvo::torvel {

namespace {

// A setting's documentation: summary, argument, result codes and a call through the service
// layer, which forwards it by serial number with the same keyword.
std::string setting_doc(const char* summary, const char* argument, const char* failure_code,
                        const char* example) {
    // Lays out summary, Args, Returns and Example sections with four-space indents, naming
    // RetCode.OK and the given failure code.
    return std::string(summary) + "\n\nArgs:\n    " + argument +
           "\n\nReturns:\n    RetType: RetCode.OK on success, otherwise RetCode." + failure_code +
           ".\n\nExample:\n    " + example + "\n";
}

// Shared by both gain settings; the formula matches set_gain with _MAX_GAIN_DB of 80, so gain_db
// 10 gives step 40, and 0 to 20 spans steps 80 down to 0.
const char* const gain_argument =
    "gain_db (int): gain in whole dB, 0 to 20 (attenuator step 80 - 4 x gain_db).";

}  // namespace

// Needs the module's Device and _REF_SOURCE to exist already, so define_enums has to run first.
// Methods are registered, then their declarations, and finish comes last.
void define_class(py::module_& m) {
    ClassBuilder b(m, "TorvelBrenk", m.attr("Device"), "TorvelBrenk class");
    // Stored before any method can run, because init_dev_cmd finds the base class's _initDevCmd
    // through torvel_class().
    set_class(b.type());
    // Fixed when the class is defined, as a plain integer.
    py::int_ internal(m.attr("_REF_SOURCE").attr("INTERNAL").attr("value"));

    b.def_init(after_base_init);
    b.def("_initDevCmd", init_dev_cmd);
    // The default lies inside the LO range that after_base_init derives, 18000000 to 24000000 kHz.
    b.def("setLoFreq", set_lo_freq, py::arg("lo_freq") = 21000000);
    b.def("getLoFreq", get_lo_freq);
    b.def("getLoStatus", get_lo_status);
    // The default lies inside the RF range 26000000 to 29000000 kHz set by after_base_init.
    b.def("setRfFreq", set_rf_freq, py::arg("rf_freq") = 28000000);
    b.def("getRfFreq", get_rf_freq);
    // The plain integer 0 passes set_ref_source's check against the member values [0, 1, 2].
    b.def("setRefSource", set_ref_source, py::arg("source") = internal);
    b.def("getRefSource", get_ref_source);
    // Azimuth and elevation have no defaults; only the gain does, as with setBeam.
    b.def("setAzElBeam", set_az_el_beam, py::arg("azimuth"), py::arg("elevation"),
          py::arg("gain") = 0);
    b.def("setBeam", set_beam, py::arg("theta"), py::arg("phi"), py::arg("gain") = 0);
    b.def("setTRx", set_trx, py::arg("trx"));
    b.def("getTRx", get_trx);
    b.def("setRxUdGain", set_rx_ud_gain, py::arg("gain_db"));
    b.def("setTxUdGain", set_tx_ud_gain, py::arg("gain_db"));
    b.def("checkHarmonic", check_harmonic, py::arg("lo_freq"), py::arg("if_freq"),
          py::arg("bandwidth"));

    // Each declaration repeats the parameter names and defaults from the def calls above. The two
    // lists must be changed together, or callers who inspect the class see values that the binding
    // does not use.
    py::handle cls = b.type();
    py::int_ zero(0);
    declare_method(m, cls, "_initDevCmd", "Device specific command initialization.", {});
    // The documented range and default agree with the limits computed in after_base_init.
    declare_method(m, cls, "setLoFreq",
                   setting_doc("Set the lofrequency in kHz.",
                               "lo_freq (int): LO frequency in kHz, 18000000 to 24000000.",
                               "ERROR_UD_FREQ", "setLoFreq(sn=\"TB-0001\", lo_freq=21000000)")
                       .c_str(),
                   {{"lo_freq", "int", py::int_(21000000)}});
    declare_method(m, cls, "getLoFreq", "Get the LO frequency in kHz.", {});
    declare_method(m, cls, "getLoStatus", "Get the LO lock status.", {});
    declare_method(m, cls, "setRfFreq",
                   setting_doc("Set the RF frequency.",
                               "rf_freq (int): RF frequency in kHz, 26000000 to 29000000.",
                               "ERROR_UD_FREQ", "setRfFreq(sn=\"TB-0001\", rf_freq=28000000)")
                       .c_str(),
                   {{"rf_freq", "int", py::int_(28000000)}});
    declare_method(m, cls, "getRfFreq", "Get the RF frequency in kHz.", {});
    // The same integer object as the binding's default, so both report INTERNAL's value.
    declare_method(m, cls, "setRefSource",
                   setting_doc("Set the reference source.",
                               "source (int): 0 INTERNAL, 1 EXTERNAL_10M, 2 EXTERNAL_100M.",
                               "ERROR_INVALID_PARAMETER", "setRefSource(sn=\"TB-0001\", source=1)")
                       .c_str(),
                   {{"source", "int", internal}});
    declare_method(m, cls, "getRefSource", "Get the reference source.", {});
    // This is the only declaration that passes a fifth argument, "RetType".
    declare_method(m, cls, "setAzElBeam", "Set the beam by azimuth and elevation in degrees.",
                   {{"azimuth", "float"}, {"elevation", "float"}, {"gain", "int", zero}},
                   "RetType");
    declare_method(m, cls, "setBeam", "Set the beam by theta and phi in degrees.",
                   {{"theta", "int"}, {"phi", "int"}, {"gain", "int", zero}});
    declare_method(m, cls, "setTRx",
                   setting_doc("Set the TRx.", "trx (int): 0 STANDBY, 1 TX, 2 RX, 3 SLEEP.",
                               "ERROR_INVALID_PARAMETER", "setTRx(sn=\"TB-0001\", trx=1)")
                       .c_str(),
                   {{"trx", "int"}});
    declare_method(m, cls, "getTRx", "Get the TRx state.", {});
    declare_method(m, cls, "setRxUdGain",
                   setting_doc("Set the RX gain in dB.", gain_argument, "ERROR_INVALID_PARAMETER",
                               "setRxUdGain(sn=\"TB-0001\", gain_db=10)")
                       .c_str(),
                   {{"gain_db", "int"}});
    declare_method(m, cls, "setTxUdGain",
                   setting_doc("Set the TX gain in dB.", gain_argument, "ERROR_INVALID_PARAMETER",
                               "setTxUdGain(sn=\"TB-0001\", gain_db=10)")
                       .c_str(),
                   {{"gain_db", "int"}});
    // checkHarmonic sends no command; it only reports whether a window was hit.
    declare_method(m, cls, "checkHarmonic",
                   "Check whether the IF lies in a harmonic window of the LO (kHz).",
                   {{"lo_freq", "int"}, {"if_freq", "int"}, {"bandwidth", "int"}});
    // Called once every method and declaration has been added to the builder.
    b.finish();
}

}  // namespace orvo::torvel
