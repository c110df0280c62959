/*
 * Returns a new host list of the loaded module's POL members, in iteration order, leaving out the
 * one named DUAL.
 */
#include <string>

#include "calibration/calibration.hpp"
#include "platform/text_convert.hpp"

namespace orvo::tables {

py::list single_polarisations() {
    py::list out;
    for (auto pol : module_attr("POL"))
        if (utf8_bytes(pol.attr("name")) != "DUAL") out.append(pol);
    return out;
}

}  // namespace orvo::tables
