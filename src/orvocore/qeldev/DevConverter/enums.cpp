// The module's enumerations: side band (unused) and the reference configuration index.
#include "platform/enums.hpp"

#include "converter.hpp"

namespace orvo::converter {

// _Ref_Type values are the reference configuration indexes: 0 is internal, 1 and 2 are internal
// output, 3 and 4 are external input. config_index and set_ref_config accept only the range 0 to
// 4.
void define_enums(py::module_& m) {
    m.attr("_SideBand") = make_enum(
        "_SideBand", {{"LOWER_SIDE_BAND", py::int_(0)}, {"UPPER_SIDE_BAND", py::int_(1)}}, m);
    m.attr("_Ref_Type") = make_enum("_Ref_Type",
                                    {{"INTERNAL", py::int_(0)},
                                     {"INTERNAL_OUT_10M", py::int_(1)},
                                     {"INTERNAL_OUT_100M", py::int_(2)},
                                     {"EXTERNAL_IN_10M", py::int_(3)},
                                     {"EXTERNAL_IN_100M", py::int_(4)}},
                                    m);
}

}  // namespace orvo::converter
