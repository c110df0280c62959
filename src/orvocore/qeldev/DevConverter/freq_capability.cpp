// The converter's maximum frequency capability and currently available range.
#include "converter.hpp"
#include "platform/numbers.hpp"
#include "platform/result.hpp"
#include "platform/text_containers.hpp"

namespace orvo::converter {

namespace {

// Sends the query and, on success, stores "min"/"max" (Hz answer, kHz stored) under the
// "UDFreq" and "RFFreq" keys of the dictionary attribute; returns that dictionary.
py::object query_freq_pair(py::object self, const char* command, const char* dict_attr,
                           const char* log_format) {
    py::object ret = self.attr(command)();
    if (!is_ok(ret)) return ret;

    py::list values;
    for (auto field : answer_fields(ret.attr("RetData"))) values.append(parse_decimal_int(field));
    if (values.size() < 2) throw py::value_error("frequency answer needs two fields");

    py::object khz = py::int_(1000);
    py::object min = values[0].cast<py::object>() / khz;
    py::object max = values[1].cast<py::object>() / khz;

    py::object dict = self.attr(dict_attr);
    py::object names = bound("UDFreq");
    dict[names.attr("UDFreq").attr("name")] = min_max(min, max);
    dict[names.attr("RFFreq").attr("name")] = min_max(min, max);
    Logger logger = device_logger(self);
    if (logger.isEnabledFor(Logger::DEBUG)) logger.debug(log_format, format_container(dict));
    return make_ret_data(dict);
}

}  // namespace

py::object get_ud_freq_limit(py::object self) {
    return query_freq_pair(self, "_getLOCapability", "_ud_limit_dict",
                           "UDC freq capability range: %s");
}

py::object get_ud_freq_range(py::object self) {
    return query_freq_pair(self, "_getLORange", "_ud_range_dict", "Pell available freq range : %s");
}

}  // namespace orvo::converter
