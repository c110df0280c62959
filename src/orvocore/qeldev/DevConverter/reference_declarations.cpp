// The annotations the reference-clock operations publish for callers that inspect them.
#include "platform/method_declaration.hpp"
#include "reference.hpp"

namespace orvo::converter {

// Publishes the same annotations and defaults as the reference entries of declare_methods. Both
// must agree with the defaults bound in define_converter_class.
void declare_reference_methods(const py::module_& m, py::handle cls) {
    py::int_ zero(0);
    declare_method(m, cls, "getRefFrequencyList", nullptr, {{"source", "Union[UD_REF, int]"}});
    declare_method(m, cls, "_convertToRefEnum", nullptr,
                   {{"source", "UD_REF"}, {"ref_freq", nullptr, zero}});
    declare_method(m, cls, "_setRefConfig", nullptr, {{"source", "UD_REF"}, {"type_idx", nullptr}});
    declare_method(m, cls, "setRefSource", nullptr,
                   {{"source", "Union[UD_REF, int]"},
                    {"ext_ref_freq", nullptr, zero},
                    {"timeout", nullptr, zero}});
    declare_method(m, cls, "setOutputReference", nullptr,
                   {{"output", "bool"}, {"ref_freq", nullptr, zero}});
}

}  // namespace orvo::converter
