// The module's enumerations: LO lock status, reference source, transceiver state.
#include "platform/int_enum.hpp"
#include "torvel_brenk.hpp"

namespace orvo::torvel {

// Must run before define_class, which reads _REF_SOURCE.INTERNAL for a default. The queries and
// settings look these enumerations up by name at call time.
void define_enums(py::module_& m) {
    m.attr("_LO_STATUS") =
        make_int_enum("_LO_STATUS", {{"LO_UNLOCKED", py::int_(0)}, {"LO_LOCKED", py::int_(1)}}, m,
                      "LO status enumeration.");
    // Its member values, 0, 1 and 2, are the only sources set_ref_source accepts.
    m.attr("_REF_SOURCE") = make_int_enum(
        "_REF_SOURCE",
        {{"INTERNAL", py::int_(0)}, {"EXTERNAL_10M", py::int_(1)}, {"EXTERNAL_100M", py::int_(2)}},
        m, "Reference source enumeration.");
    // set_trx accepts exactly these four values, listed in this order when it refuses one.
    m.attr("_TRX_STATE") = make_int_enum("_TRX_STATE",
                                         {{"STANDBY", py::int_(0)},
                                          {"TX", py::int_(1)},
                                          {"RX", py::int_(2)},
                                          {"SLEEP", py::int_(3)}},
                                         m, "TRx state enumeration.");
}

}  // namespace orvo::torvel
