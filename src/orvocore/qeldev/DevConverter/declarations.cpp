// The annotations the operations publish for callers that inspect them, in class order.
#include "converter.hpp"
#include "platform/method_declaration.hpp"

namespace orvo::converter {

// Only annotates. The defaults given here repeat those bound in define_converter_class and must
// change together with them; e.g. setUDFreq's bandwidth is 100000 in both.
void declare_methods(const py::module_& m, py::handle cls, py::handle pell_all) {
    const char* number = "Union[int, float]";
    py::int_ zero(0);
    py::bool_ no(false);
    declare_method(m, cls, "setUDFreq", nullptr,
                   {{"freq_ud", number},
                    {"freq_rf", number, zero},
                    {"freq_if", number, zero},
                    {"bandwidth", number, py::int_(100000)},
                    {"forceSend", nullptr, no}});
    declare_method(m, cls, "getHarmonic", nullptr,
                   {{"freq_ud", number}, {"freq_if", number}, {"bandwidth", number}});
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
    // The default is the same PellState.ALL object the class binds, taken as an owned reference
    // from the borrowed handle.
    declare_method(m, cls, "getUDState", nullptr,
                   {{"item", "Union[PellState, int]", py::reinterpret_borrow<py::object>(pell_all)},
                    {"returnIntState", nullptr, no}});
}

}  // namespace orvo::converter
