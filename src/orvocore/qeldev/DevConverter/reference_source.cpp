// Changing the reference source, and the output of the internal reference.
#include <cmath>
#include <string>

#include "converter.hpp"
#include "platform/arguments.hpp"
#include "platform/host.hpp"
#include "platform/numbers.hpp"
#include "platform/result.hpp"
#include "platform/text_format.hpp"
#include "reference.hpp"

namespace orvo::converter {

namespace {

// The private-name form under which __checkSupportedRef is looked up on the instance.
const char* const check_supported_ref_name = "_UDConverter__checkSupportedRef";

// Only a float can be NaN here; ints and other real numbers give false.
bool is_nan(py::handle number) {
    return PyFloat_Check(number.ptr()) && std::isnan(PyFloat_AsDouble(number.ptr()));
}

}  // namespace

// The source argument is ignored and only the index is sent, e.g. 3 becomes "SET_REF_CONFIG 3". A
// bool passes the int check, so True sends 1.
py::object set_ref_config(py::object self, py::object, py::object type_idx) {
    // Only a plain index reaches the command line: its decimal digits and nothing else.
    if (!PyLong_Check(type_idx.ptr()))
        throw py::type_error("argument 'type_idx' must be int, not " + type_name(type_idx));
    int overflow = 0;
    long long index = PyLong_AsLongLongAndOverflow(type_idx.ptr(), &overflow);
    if (index == -1 && PyErr_Occurred()) throw py::error_already_set();
    if (overflow != 0 || index < 0 || index > 4)
        throw py::value_error("argument 'type_idx' must be a reference configuration index 0 to 4");
    return self.attr("_sendCMD")("SET_REF_CONFIG " + std::to_string(index),
                                 bound("RspType").attr("RSP_INT"));
}

// An internal source always configures index 0, and ext_ref_freq is only logged. For an external
// source, the frequency is first checked against the supported list, which also records it as the
// external freq, and is then mapped to an index; e.g. 10000 gives 3. Any nonzero timeout waits
// through wait_ref_source.
py::object set_ref_source(py::object self, py::object source, py::object ext_ref_freq,
                          py::object timeout) {
    py::object member = ud_ref_arg(source, "source");
    require_real(ext_ref_freq, "ext_ref_freq");
    timeout = require_real(timeout, "timeout");
    // NaN never compares: the wait would poll for ever without anyone having asked for it.
    if (is_nan(timeout)) throw py::value_error("timeout must be a number, not NaN");

    Logger logger = device_logger(self);
    if (logger.isEnabledFor(Logger::INFO))
        logger.info("Setting reference source to %s: %skHz", format_value(member),
                    whole_khz(ext_ref_freq));
    py::object freq = ext_ref_freq;
    if (member.is(bound("UD_REF").attr("INTERNAL"))) {
        freq = py::int_(0);
    } else {
        py::object ret = self.attr(check_supported_ref_name)(member.attr("name"), freq);
        if (!is_ok(ret)) return ret;
    }

    py::object index = self.attr("_convertToRefEnum")(member, freq);
    py::object ret = self.attr("_setRefConfig")(member, index.attr("value"));
    if (!is_ok(ret)) return ret;
    // Also true for 0.0, which equals 0.
    if (timeout.equal(py::int_(0))) return make_ret();
    return wait_ref_source(self, member, timeout);
}

// An external source means no internal output, so False is answered without asking for the
// configuration. Otherwise the configuration index decides: 0 is off, and n from 1 picks
// supported_freq[n - 1] and records it.
py::object get_output_reference(py::object self) {
    // Refreshes the stored source; a failed query leaves the old one.
    self.attr("getUDState")(bound("PellState").attr("REF_LOCK"));
    py::object source = self.attr("_ref")["source"];
    Logger logger = device_logger(self);
    bool info = logger.isEnabledFor(Logger::INFO);
    if (info) logger.info("Get reference source: %s", format_value(source));
    py::object external = bound("UD_REF").attr("EXTERNAL");
    if (source.equal(external)) return make_ret_data(py::bool_(false));

    py::object ret = self.attr("_getRefConfigList")();
    if (!is_ok(ret)) return ret;
    py::object index = ret.attr("RetData")[py::int_(1)];
    bool output = !index.equal(py::int_(0));
    py::object internal = self.attr("_ref_internal");
    internal["output"] = py::bool_(output);
    if (output) {
        py::object freq = internal["supported_freq"][index - py::int_(1)];
        internal["freq"] = freq;
        if (info) logger.info("Internal reference source output: %skHz", whole_khz(freq));
    }
    return make_ret_data(py::bool_(output));
}

// Off sends index 0. On sends 1 or 2, for 10 or 100 MHz, after check_supported_ref has accepted
// ref_freq and stored it as the internal freq.
py::object set_output_reference(py::object self, py::object output, py::object ref_freq) {
    py::object ud_ref = bound("UD_REF");
    py::object ref = self.attr("_ref");
    py::object external = ud_ref.attr("EXTERNAL");
    // Decided on the source as last reported, without asking the device again.
    if (py::object(ref["source"]).equal(external))
        return make_ret("ERROR_UD_STATE", "Not allow output from external reference source.");

    bool on = truthy(output);
    Logger logger = device_logger(self);
    logger.info("Turn %s internal reference source output", on ? "ON" : "OFF");
    py::object freq = py::int_(0);
    if (on) {
        // Only an output turned on reads the frequency: off sends index 0 whatever came with it.
        require_real(ref_freq, "ref_freq");
        if (logger.isEnabledFor(Logger::INFO))
            logger.info("Setting reference source output: %s kHz", whole_khz(ref_freq));
        // The literal must match the key build_ref_dicts stores, which is the name of UD_REF's
        // INTERNAL member.
        py::object ret = self.attr(check_supported_ref_name)("INTERNAL", ref_freq);
        if (!is_ok(ret)) return ret;
        freq = ref_freq;
    }
    self.attr("_ref_internal")["output"] = py::bool_(on);

    py::object index = self.attr("_convertToRefEnum")(ud_ref.attr("INTERNAL"), freq);
    // The source argument is the stored one, which _setRefConfig does not send.
    py::object ret = self.attr("_setRefConfig")(ref["source"], index.attr("value"));
    return is_ok(ret) ? make_ret() : ret;
}

}  // namespace orvo::converter
