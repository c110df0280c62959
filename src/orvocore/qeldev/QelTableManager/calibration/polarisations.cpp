#include <string>

#include "calibration/calibration.hpp"

namespace orvo::tables {

py::list single_polarisations() {
    py::list out;
    for (auto pol : module_attr("POL"))
        if (pol.attr("name").cast<std::string>() != "DUAL") out.append(pol);
    return out;
}

}  // namespace orvo::tables
