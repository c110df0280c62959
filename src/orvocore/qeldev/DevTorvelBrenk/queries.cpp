// Frequency and state queries: the command's record is returned as it came.
#include "platform/answer_int.hpp"
#include "torvel_brenk.hpp"

namespace orvo::torvel {

namespace {

py::object frequency_query(py::handle self, const char* command, const char* log_format) {
    py::object ret = self.attr(command)();
    if (is_ok(ret)) device_logger(self).debug(log_format, ret.attr("RetData"));
    return ret;
}

// The answer names a member of the enumeration; one that does not raises to the caller. It is
// decoded whether or not debug lines are wanted, so a bad answer never passes unnoticed.
py::object state_query(py::handle self, const char* command, const char* enum_name,
                       const char* log_format) {
    py::object ret = self.attr(command)();
    if (!is_ok(ret)) return ret;
    py::object member = global(enum_name)(answer_int(ret.attr("RetData")));
    device_logger(self).debug(log_format, member.attr("name"));
    return ret;
}

}  // namespace

py::object get_lo_freq(py::object self) {
    return frequency_query(self, "_getLoFreq", "Get lo frequency: %s kHz");
}

py::object get_rf_freq(py::object self) {
    return frequency_query(self, "_getRfFreq", "Get RF frequency: %s kHz");
}

py::object get_lo_status(py::object self) {
    return state_query(self, "_getLoStatus", "_LO_STATUS", "LO status: %s");
}

py::object get_ref_source(py::object self) {
    return state_query(self, "_getRefSource", "_REF_SOURCE", "Get reference source: %s");
}

py::object get_trx(py::object self) {
    return state_query(self, "_getTRx", "_TRX_STATE", "Get TRx: %s");
}

}  // namespace orvo::torvel
