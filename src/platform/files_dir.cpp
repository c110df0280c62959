/*
 * Looks up the host's files directory at every call and hands it out in three forms: the raw
 * fspath result, host text, and file-system bytes. The name-part checks reject anything that would
 * leave that directory once joined into a file name.
 */
#include "platform/files_dir.hpp"

#include "platform/host.hpp"
#include "platform/text_convert.hpp"

namespace orvo {

py::object files_dir_path() {
    py::object dir = host_attr("orvocore.QelUtils", "_Utils").attr("_get_files_dir")();
    return host_attr("os", "fspath")(dir);
}

py::str files_dir_text() {
    py::object dir = files_dir_path();
    if (PyBytes_Check(dir.ptr())) dir = host_attr("os", "fsdecode")(dir);
    return py::reinterpret_borrow<py::str>(dir);
}

std::string files_dir() {
    py::object dir = host_attr("os", "fsencode")(files_dir_path());
    return std::string(PyBytes_AS_STRING(dir.ptr()),
                       static_cast<std::size_t>(PyBytes_GET_SIZE(dir.ptr())));
}

bool is_safe_name_part(const std::string& part) {
    if (part == "." || part == "..") return false;
    // The explicit length of three keeps the NUL, which would end a plain literal.
    return part.find_first_of(std::string("/\\\0", 3)) == std::string::npos;
}

bool is_safe_name_part(py::handle part) {
    // Separators and NUL are ASCII: the UTF-8 bytes show them whatever else the text holds.
    return PyUnicode_Check(part.ptr()) && is_safe_name_part(utf8_bytes(part));
}

}  // namespace orvo
