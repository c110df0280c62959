// Settings of LO and RF frequency, reference source, TRx state and TX/RX gain.
#include <algorithm>
#include <string>
#include <vector>

#include "platform/typed_arguments.hpp"
#include "torvel_brenk.hpp"

namespace orvo::torvel {

namespace {

// Sends the one text argument; a failed command is logged with `value` and the record's code.
py::object send_setting(py::handle self, const char* command, const std::string& argument,
                        const char* fail_format, std::int64_t value) {
    py::object ret = self.attr(command)(argument);
    if (!is_ok(ret)) device_logger(self).error(fail_format, py::int_(value), ret.attr("RetCode"));
    return ret;
}

struct FrequencySetting {
    const char* arg_name;
    const char* min_attr;
    const char* max_attr;
    const char* command;
    const char* fail_format;
};

py::object set_frequency(py::handle self, py::handle value, const FrequencySetting& s) {
    std::int64_t freq = int_argument(value, s.arg_name);
    // Lower limit first; the limits are read again for the message.
    if (freq < int_attribute(self, s.min_attr) || freq > int_attribute(self, s.max_attr)) {
        std::int64_t min = int_attribute(self, s.min_attr);
        std::int64_t max = int_attribute(self, s.max_attr);
        return refuse(self, "ERROR_UD_FREQ",
                      "Invalid frequency: " + std::to_string(freq) + " (" + std::to_string(min) +
                          " - " + std::to_string(max) + ")");
    }
    return send_setting(self, s.command, std::to_string(freq), s.fail_format, freq);
}

// The member values of a module enumeration, in declaration order.
std::vector<std::int64_t> member_values(const char* enum_name) {
    std::vector<std::int64_t> values;
    for (auto member : global(enum_name))
        values.push_back(exact_int(member.attr("value"), enum_name));
    return values;
}

std::string list_text(const std::vector<std::int64_t>& values) {
    std::string text = "[";
    for (std::size_t i = 0; i < values.size(); ++i)
        text += (i == 0 ? "" : ", ") + std::to_string(values[i]);
    return text + "]";
}

py::object set_enum_value(py::handle self, py::handle value, const char* arg_name,
                          const char* enum_name, const char* what, const char* command,
                          const char* fail_format) {
    std::int64_t v = int_argument(value, arg_name);
    std::vector<std::int64_t> valid = member_values(enum_name);
    if (std::find(valid.begin(), valid.end(), v) == valid.end()) {
        return refuse(self, "ERROR_INVALID_PARAMETER",
                      std::string("Invalid ") + what + " value: " + std::to_string(v) +
                          ". Valid values: " + list_text(valid));
    }
    return send_setting(self, command, std::to_string(v), fail_format, v);
}

// Attenuator step for a gain in dB: 80 steps of 0.25 dB down from the top gain. Computed in
// 128 bits, where no 64-bit gain and top can overflow, so that a huge gain is refused with its
// true step rather than wrapping into one that looks valid.
using Step = __int128;

Step gain_step(std::int64_t max_steps, std::int64_t gain_db) {
    return Step{max_steps} - Step{gain_db} * 4;
}

std::string step_text(Step step) {
    // The magnitude as unsigned, so that the most negative value has one too.
    unsigned __int128 magnitude = step < 0 ? -static_cast<unsigned __int128>(step) : step;
    std::string digits;
    do {
        digits.insert(digits.begin(), static_cast<char>('0' + magnitude % 10));
        magnitude /= 10;
    } while (magnitude != 0);
    return step < 0 ? "-" + digits : digits;
}

py::object set_gain(py::handle self, py::handle value, const char* mode, const char* command,
                    const char* fail_format) {
    std::int64_t gain_db = int_argument(value, "gain_db");
    std::int64_t max_steps = exact_int(global("_MAX_GAIN_DB"), "_MAX_GAIN_DB");
    Step step = gain_step(max_steps, gain_db);
    if (step < 0 || step > max_steps) {
        return refuse(self, "ERROR_INVALID_PARAMETER",
                      std::string("Invalid ") + mode + " gain: " + std::to_string(gain_db) +
                          " dB (step " + step_text(step) + "). Valid range: 0-" +
                          std::to_string(max_steps) + " steps");
    }
    return send_setting(self, command, step_text(step), fail_format, gain_db);
}

}  // namespace

py::object set_lo_freq(py::object self, py::object lo_freq) {
    return set_frequency(self, lo_freq,
                         {"lo_freq", "_lo_freq_min", "_lo_freq_max", "_setLoFreq",
                          "Failed to set lo frequency: %d (error: %d)"});
}

py::object set_rf_freq(py::object self, py::object rf_freq) {
    return set_frequency(self, rf_freq,
                         {"rf_freq", "_rf_freq_min", "_rf_freq_max", "_setRfFreq",
                          "Failed to set RF frequency: %d (error: %d)"});
}

py::object set_ref_source(py::object self, py::object source) {
    return set_enum_value(self, source, "source", "_REF_SOURCE", "reference source",
                          "_setRefSource", "Failed to set reference source: %s (error: %d)");
}

py::object set_trx(py::object self, py::object trx) {
    return set_enum_value(self, trx, "trx", "_TRX_STATE", "TRx", "_setTRx",
                          "Failed to set TRx: %s (error: %d)");
}

py::object set_tx_ud_gain(py::object self, py::object gain_db) {
    return set_gain(self, gain_db, "TX", "_setTxUdAtt", "Failed to set TX gain: %d dB (error: %d)");
}

py::object set_rx_ud_gain(py::object self, py::object gain_db) {
    return set_gain(self, gain_db, "RX", "_setRxUdAtt", "Failed to set RX gain: %d dB (error: %d)");
}

}  // namespace orvo::torvel
