// Constructor tail and command table.
#include "platform/class_builder.hpp"
#include "torvel_brenk.hpp"

namespace orvo::torvel {

namespace {

// Pairs an instance callable name with the device keyword it sends; init_dev_cmd turns each pair
// into a _cmd_list entry.
struct Command {
    const char* callable;
    const char* keyword;
};

// For example, "_setBeam" maps to "SETBEAM", which send_beam calls with the text "gain,theta,phi".
const Command commands[] = {
    {"_setLoFreq", "SET_LO_FREQ"},
    {"_getLoFreq", "GET_LO_FREQ"},
    {"_getLoStatus", "GET_LO_STATUS"},
    {"_setRfFreq", "SET_RF_FREQ"},
    {"_getRfFreq", "GET_RF_FREQ"},
    {"_setRefSource", "SET_REF_CONFIG"},
    {"_getRefSource", "GET_REF_CONFIG"},
    {"_setBeam", "SETBEAM"},
    {"_setTRx", "TDD"},
    {"_getTRx", "TDD?"},
    {"_setRxUdAtt", "RX_USER_ATT"},
    {"_setTxUdAtt", "TX_USER_ATT"},
};

}  // namespace

void after_base_init(py::object self) {
    device_logger(self).debug(init_line());
    py::setattr(self, "_dfu_support", py::bool_(true));
    py::setattr(self, "_rf_freq_max", py::int_(29000000));
    py::setattr(self, "_rf_freq_min", py::int_(26000000));
    py::setattr(self, "_if_freq_max", py::int_(8000000));
    py::setattr(self, "_if_freq_min", py::int_(5000000));
    // LO = RF - IF at the ends of the ranges.
    py::setattr(self, "_lo_freq_max", self.attr("_rf_freq_max") - self.attr("_if_freq_min"));
    // With the values set above, the maximum is 29000000 - 5000000 = 24000000 kHz and the minimum
    // is 26000000 - 8000000 = 18000000 kHz. These lines read the RF and IF attributes, so they
    // must stay after them.
    py::setattr(self, "_lo_freq_min", self.attr("_rf_freq_min") - self.attr("_if_freq_max"));
    // Degree limits read by set_az_el_beam and passed to _get_max_theta_at_phi.
    py::setattr(self, "_az_max", py::int_(60));
    py::setattr(self, "_el_max", py::int_(30));
}

// The base's table is filled first and then updated, so these entries win for any callable name
// the base also defines. Each entry becomes (keyword, RSP_STRING).
void init_dev_cmd(py::object self) {
    super_attr(torvel_class(), self, "_initDevCmd")();
    py::object text = global("RspType").attr("RSP_STRING");
    py::dict entries;
    for (const Command& c : commands) entries[c.callable] = py::make_tuple(c.keyword, text);
    self.attr("_cmd_list").attr("update")(entries);
}

}  // namespace orvo::torvel
