// Setting and reading the LO frequency, injection LOs.
#include "converter.hpp"
#include "platform/arguments.hpp"
#include "platform/guard.hpp"
#include "platform/numbers.hpp"
#include "platform/result.hpp"
#include "platform/text_format.hpp"

namespace orvo::converter {

namespace {

// Frequencies are taken in kHz and sent to the firmware in Hz.
const long hz_per_khz = 1000;
const long fw_success_code = 255;
const long fw_plo_crc_error = 254;

// Firmware result code -> record; may raise (a code that names no RetCode member).
py::object map_result_code(const py::object& code, const py::object& harmonic) {
    // OK, WARNING and the firmware success code all count as success. A success returns the
    // harmonic record only if that record flagged a warning, with its code changed to
    // WARNING_HARMONIC. Any other code goes through RetCode(code), which raises if no member has
    // that value; set_ud_freq catches this.
    py::object ok = ret_code("OK").attr("value");
    py::object warning = ret_code("WARNING").attr("value");
    if (code.equal(ok) || code.equal(warning) || code.equal(py::int_(fw_success_code))) {
        if (!truthy(harmonic.attr("RetData"))) return make_ret();
        harmonic.attr("RetCode") = ret_code("WARNING_HARMONIC");
        return harmonic;
    }
    if (code.equal(py::int_(fw_plo_crc_error)))
        return make_ret("ERROR_PLO_CRC", "PLO response CRC error");
    return bound("RetType")(bound("RetCode")(code));
}

}  // namespace

// Unless forceSend is true, rf must equal ud - if or ud + if; e.g. ud 2000000 and if 500000 accept
// rf 1500000 or 2500000. forceSend also skips the harmonic check, so harmonic stays a plain OK
// record.
py::object set_ud_freq(py::object self, py::object freq_ud, py::object freq_rf, py::object freq_if,
                       py::object bandwidth, py::object force_send) {
    freq_ud = require_real(freq_ud, "freq_ud");
    freq_rf = require_real(freq_rf, "freq_rf");
    freq_if = require_real(freq_if, "freq_if");
    bandwidth = require_real(bandwidth, "bandwidth");
    Logger logger = device_logger(self);

    py::object harmonic = make_ret();
    if (!truthy(force_send)) {
        bool equation = freq_rf.equal(freq_ud - freq_if) || freq_rf.equal(freq_ud + freq_if);
        if (!equation) {
            py::object ret = make_ret("ERROR_FREQ_EQUATION", "Frequency equation error !");
            logger.error("Frequency equation error !");
            return ret;
        }
        harmonic = self.attr("getHarmonic")(freq_ud, freq_if, bandwidth);
    }

    // forceSend is passed on, but _sendUDFreqCmd does not use it.
    py::object cmd = self.attr("_sendUDFreqCmd")(freq_ud, freq_rf, freq_if, force_send);
    if (!is_ok(cmd)) return cmd;

    py::object answer;
    py::object code;
    // Over USB, the send result's RetCode already carries the device answer. Other interfaces
    // return text whose last comma field is the firmware code, e.g. "...,255" gives 255.
    if (self.attr("_dev_interface").is(bound("DevInterface").attr("USB"))) {
        answer = cmd.attr("RetCode").attr("name");
        code = cmd.attr("RetCode").attr("value");
    } else {
        answer = cmd.attr("RetData");
        py::list fields = answer_fields(answer);
        code = parse_decimal_int(fields[fields.size() - 1]);
    }
    if (logger.isEnabledFor(Logger::INFO))
        logger.info(
            join_texts({py::str("["), self.attr("sn"), py::str("] Set freq to FW: "), answer}));

    // Only the mapping is guarded: a code that names no RetCode member is logged and becomes
    // ERROR_CMD.
    return guarded([&] { return map_result_code(code, harmonic); },
                   [&] {
                       logger.exception("Exception");
                       return make_ret("ERROR_CMD", "exception");
                   });
}

py::object send_ud_freq_cmd(py::object self, py::object freq_ud, py::object freq_rf,
                            py::object freq_if, py::object) {
    freq_ud = require_real(freq_ud, "freq_ud");
    // Unused, but frequencies all the same: only real numbers are accepted.
    require_real(freq_rf, "freq_rf");
    require_real(freq_if, "freq_if");
    // Converts kHz to Hz. A real result is cut to an integer, e.g. 1234.5678 kHz gives 1234567.8,
    // then 1234567 Hz.
    py::object hz = freq_ud * py::int_(hz_per_khz);
    if (PyFloat_Check(hz.ptr())) hz = host_int(hz);
    return self.attr("_setLOFreq")(int_text(hz));
}

namespace {

// The names of UDFreq's members UDFreq, RFFreq and IFFreq, looked up again only when the
// module's UDFreq is another class than last time.
py::tuple ud_freq_names() {
    // Heap objects that are never freed. The cache is filled again whenever bound("UDFreq") is a
    // different object from the cached one.
    static py::object* cls = new py::object();
    static py::tuple* names = new py::tuple();
    py::object current = bound("UDFreq");
    if (!current.is(*cls)) {
        py::tuple fresh(3);
        int i = 0;
        for (const char* name : {"UDFreq", "RFFreq", "IFFreq"})
            fresh[i++] = current.attr(name).attr("name");
        *names = fresh;
        *cls = current;
    }
    return *names;
}

}  // namespace

// All three keys start at 0, and only UDFreq is filled, from the Hz answer divided by 1000 with
// host true division; e.g. "2000000500" gives 2000000.5. An empty answer leaves all zeros. A parse
// error is logged and returns ERROR_CMD.
py::object get_ud_freq(py::object self) {
    auto query = [&]() -> py::object {
        py::tuple names = ud_freq_names();
        py::dict freqs;
        for (auto name : names) freqs[name] = py::int_(0);

        py::object ret = self.attr("_queryFreq")();
        if (!is_ok(ret)) return ret;
        py::object answer = ret.attr("RetData");
        if (py::len(answer) > 0) freqs[names[0]] = parse_decimal_int(answer) / py::int_(hz_per_khz);
        return make_ret_data(freqs);
    };
    return guarded(query, [&] {
        py::object ret = make_ret("ERROR_CMD", "Exception");
        device_logger(self).exception("Exception");
        return ret;
    });
}

// LSI is rf - if and HSI is rf + if, both made floats; e.g. rf 2000000 and if 500000 give
// 1500000.0 and 2500000.0.
py::object get_injection_lo(py::object, py::object freq_rf, py::object freq_if) {
    freq_rf = require_real(freq_rf, "freq_rf");
    freq_if = require_real(freq_if, "freq_if");
    py::dict lo;
    lo["LSI"] = py::float_(freq_rf - freq_if);
    lo["HSI"] = py::float_(freq_rf + freq_if);
    return make_ret_data(lo);
}

// Retired: the arguments are required but not looked at.
py::object get_recommend_lo(py::object, py::object, py::object, py::object) {
    return make_ret("ERROR_METHOD_NOT_SUPPORT", "getRecommendLO is deprecated");
}

}  // namespace orvo::converter
