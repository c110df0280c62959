// The class UDConverter: its operations in class order, with their parameters and defaults.
#include "converter.hpp"
#include "platform/class_builder.hpp"
#include "reference.hpp"

namespace orvo::converter {

// Registers the operations on a subclass of the module's Device. set_converter_class runs first so
// that init_dev_cmd's call to the base implementation can find the class. The annotations are
// declared before finish.
void define_converter_class(py::module_& m) {
    ClassBuilder b(m, "UDConverter", m.attr("Device"));
    set_converter_class(b.type());
    // Read once here, so getUDState's default item is the PellState.ALL that is bound when the
    // class is created.
    py::object pell_all = m.attr("PellState").attr("ALL");

    b.def_init(after_base_init);
    b.def("_initDevStruct", init_dev_struct);
    b.def("_initDevCmd", init_dev_cmd);
    b.def("getRecommendLO", get_recommend_lo, py::arg("freq_rf"), py::arg("freq_if"),
          py::arg("bandwidth"));
    b.def("getInjectionLO", get_injection_lo, py::arg("freq_rf"), py::arg("freq_if"));
    b.def("getUDFreqLimit", get_ud_freq_limit);
    b.def("getUDFreqRange", get_ud_freq_range);
    b.def("getUDFreq", get_ud_freq);
    b.def("_sendUDFreqCmd", send_ud_freq_cmd, py::arg("freq_ud"), py::arg("freq_rf"),
          py::arg("freq_if"), py::arg("forceSend") = false);
    // These defaults must match those in declare_methods: freq_rf and freq_if 0, bandwidth 100000,
    // forceSend False.
    b.def("setUDFreq", set_ud_freq, py::arg("freq_ud"), py::arg("freq_rf") = 0,
          py::arg("freq_if") = 0, py::arg("bandwidth") = 100000, py::arg("forceSend") = false);
    b.def("getHarmonic", get_harmonic, py::arg("freq_ud"), py::arg("freq_if"),
          py::arg("bandwidth"));
    // reference_source.cpp reaches this operation through the name
    // _UDConverter__checkSupportedRef.
    b.def("__checkSupportedRef", check_supported_ref, py::arg("source_name"), py::arg("freq"));
    b.def("_getRefConfigList", get_ref_config_list);
    b.def("getRefFrequencyList", get_ref_frequency_list, py::arg("source"));
    b.def("getRefConfig", get_ref_config, py::arg("returnIntSource") = false);
    b.def("_convertToRefEnum", convert_to_ref_enum, py::arg("source"), py::arg("ref_freq") = 0);
    b.def("_setRefConfig", set_ref_config, py::arg("source"), py::arg("type_idx"));
    b.def("setRefSource", set_ref_source, py::arg("source"), py::arg("ext_ref_freq") = 0,
          py::arg("timeout") = 0);
    b.def("getOutputReference", get_output_reference);
    b.def("setOutputReference", set_output_reference, py::arg("output"), py::arg("ref_freq") = 0);
    b.def("_transformFWState", transform_fw_state, py::arg("value"));
    b.def("_convertUDState", convert_ud_state, py::arg("state"));
    b.def("getUDState", get_ud_state, py::arg("item") = pell_all,
          py::arg("returnIntState") = false);
    declare_methods(m, b.type(), pell_all);
    b.finish();
}

}  // namespace orvo::converter
