// The class Voxa: its operations in class order, with their parameters and defaults.
#include "platform/class_builder.hpp"
#include "voxa.hpp"

namespace orvo::voxa {

void define_voxa_class(py::module_& m) {
    ClassBuilder b(m, "Voxa", m.attr("UDConverter"));
    set_voxa_class(b.type());
    py::object voxa_sn = m.attr("UD_SN_TYPE").attr("VOXA");

    b.def_init(after_base_init);
    b.def("_initDevCmd", init_dev_cmd);
    b.def("querySN", query_sn, py::arg("sn_type") = voxa_sn);
    b.def("getLOConfig", get_lo_config, py::arg("returnIntValue") = false);
    b.def("setLOConfig", set_lo_config, py::arg("config"));
    b.finish();
}

}  // namespace orvo::voxa
