// The wait for the device to confirm a reference source change.
#include <cstdio>
#include <string>

#include "converter.hpp"
#include "platform/decimal_sum.hpp"
#include "platform/result.hpp"
#include "platform/text_format.hpp"
#include "reference.hpp"

namespace orvo::converter {

namespace {
const double poll_seconds = 0.3;
}  // namespace

py::object wait_ref_source(py::object self, py::object source, py::object timeout) {
    py::object ud_ref = bound("UD_REF");
    // Summed in decimal: a double sum drifts from the tenth step on and would sleep once more.
    DecimalSum elapsed;
    bool confirmed = false;
    for (;;) {
        // Two consecutive good answers that report the new source confirm it; anything else
        // between them starts over.
        py::object status = self.attr("_getRefStatus")();
        if (is_ok(status)) {
            py::object reported = ud_ref(self.attr("_convertUDState")(status.attr("RetData")));
            if (reported.is(source) && confirmed) {
                Logger logger = device_logger(self);
                if (logger.isEnabledFor(Logger::INFO))
                    logger.info("Reference source changed to %s successfully",
                                format_value(source));
                return make_ret();
            }
            confirmed = reported.is(source);
        } else {
            confirmed = false;
        }

        double seconds = elapsed.value();
        if (py::float_(seconds) >= timeout) {
            char text[64];
            std::snprintf(text, sizeof text, "%1.1f", seconds);
            return make_ret("ERROR_REF_CHANGE",
                            std::string("Reference source changing timeout for ") + text + "s");
        }
        // The module's sleep, looked up each time: a host may replace it.
        bound("sleep")(poll_seconds);
        elapsed.add(poll_seconds);
    }
}

}  // namespace orvo::converter
