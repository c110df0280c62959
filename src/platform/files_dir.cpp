#include "platform/files_dir.hpp"

#include <pybind11/pybind11.h>

#include "platform/host.hpp"

namespace orvo {
namespace py = pybind11;

std::string files_dir() {
    py::object dir = host_attr("orvocore.QelUtils", "_Utils").attr("_get_files_dir")();
    return host_attr("os", "fspath")(dir).cast<std::string>();
}

bool is_safe_name_part(const std::string& part) {
    if (part == "." || part == "..") return false;
    return part.find_first_of(std::string("/\\\0", 3)) == std::string::npos;
}

}  // namespace orvo
