#include "platform/text_containers.hpp"

#include "platform/text_format.hpp"

namespace orvo {

std::string format_container(py::handle value) {
    if (PyDict_Check(value.ptr())) {
        std::string out = "{";
        bool first = true;
        for (auto item : py::reinterpret_borrow<py::dict>(value)) {
            if (!first) out += ", ";
            first = false;
            out += format_container(item.first) + ": " + format_container(item.second);
        }
        return out + "}";
    }
    if (PyList_Check(value.ptr())) {
        std::string out = "[";
        bool first = true;
        for (auto item : py::reinterpret_borrow<py::list>(value)) {
            if (!first) out += ", ";
            first = false;
            out += format_container(item);
        }
        return out + "]";
    }
    if (PyUnicode_Check(value.ptr())) return py::repr(value).cast<std::string>();
    return format_value(value);
}

}  // namespace orvo
