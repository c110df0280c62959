// The box's LO configuration: internal, internal put out, or external taken in.
#include "platform/answer_int.hpp"
#include "platform/arguments.hpp"
#include "platform/enum_arg.hpp"
#include "platform/numbers.hpp"
#include "platform/result.hpp"
#include "platform/text_containers.hpp"
#include "platform/text_format.hpp"
#include "voxa.hpp"

namespace orvo::voxa {

py::object get_lo_config(py::object self, py::object return_int_value) {
    py::object ret = self.attr("_getLOConfig")();
    if (!is_ok(ret)) return ret;
    // The answer is parsed as an int. Unless the caller asks for the raw int, it is then turned
    // into the UD_LO_CONFIG member with that value.
    py::object value = answer_int(ret.attr("RetData"));
    if (!truthy(return_int_value)) value = globals().get("UD_LO_CONFIG")(value);

    py::dict lo;
    lo["lo"] = value;
    // RetData of the device's own answer is replaced by {"lo": value}, and that same result object
    // goes back to the caller.
    ret.attr("RetData") = lo;
    Logger logger = device_logger(self);
    if (logger.isEnabledFor(Logger::INFO)) logger.info("Get LO config: %s", format_container(lo));
    return ret;
}

py::object set_lo_config(py::object self, py::object config) {
    // enum_arg takes a UD_LO_CONFIG member or its int value and names "config" in its errors. The
    // command is sent the member's value as text.
    py::object member = enum_arg(globals().get("UD_LO_CONFIG"), config, "config");
    Logger logger = device_logger(self);
    if (logger.isEnabledFor(Logger::INFO))
        logger.info("Setting LO config to %s", format_value(member));
    py::object ret = self.attr("_setLOConfig")(int_text(member.attr("value")));
    if (!is_ok(ret)) return ret;
    // On success a fresh default result is returned, not the device's answer.
    return make_ret();
}

}  // namespace orvo::voxa
