// The class Voxa: its operations in class order, with their parameters, defaults and the
// annotations callers may inspect.
#include "platform/class_builder.hpp"
#include "platform/method_declaration.hpp"
#include "voxa.hpp"

namespace orvo::voxa {

void define_voxa_class(py::module_& m) {
    ClassBuilder b(m, "Voxa", m.attr("UDConverter"));
    // The class is recorded before any method is bound, so init_dev_cmd can reach the UDConverter
    // implementation of _initDevCmd through voxa_class().
    set_voxa_class(b.type());
    // querySN defaults to the VOXA member, so a plain call asks only for the box's own serial
    // number, which query_sn hands back bare.
    py::object voxa_sn = m.attr("UD_SN_TYPE").attr("VOXA");

    b.def_init(after_base_init);
    b.def("_initDevCmd", init_dev_cmd);
    b.def("querySN", query_sn, py::arg("sn_type") = voxa_sn);
    b.def("getLOConfig", get_lo_config, py::arg("returnIntValue") = false);
    b.def("setLOConfig", set_lo_config, py::arg("config"));

    py::handle cls = b.type();
    // declare_method records the docstring and the annotated signature apart from def. Its
    // defaults repeat the py::arg defaults above and must stay equal to them.
    declare_method(m, cls, "querySN", "Serial number of the box, of its converter module, or both.",
                   {{"sn_type", "Union[UD_SN_TYPE, int]", voxa_sn}});
    declare_method(m, cls, "getLOConfig", "The LO configuration, under the key \"lo\".",
                   {{"returnIntValue", "bool", py::bool_(false)}});
    declare_method(m, cls, "setLOConfig", "Sets the LO configuration.",
                   {{"config", "Union[UD_LO_CONFIG, int]"}});
    b.finish();
}

}  // namespace orvo::voxa
