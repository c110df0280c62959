#include "converter.hpp"
#include "platform/host.hpp"

namespace orvo::converter {

namespace {
std::string& full_name() {
    static std::string name;
    return name;
}
std::string& short_name() {
    static std::string name;
    return name;
}
// Borrowed: the module keeps the class alive for the life of the process.
PyObject* converter_cls = nullptr;
}  // namespace

void set_module_name(const std::string& name) {
    full_name() = name;
    std::size_t dot = name.rfind('.');
    short_name() = dot == std::string::npos ? name : name.substr(dot + 1);
}

py::object bound(const char* name) { return host_attr(full_name().c_str(), name); }

const std::string& module_short_name() { return short_name(); }

void set_converter_class(py::handle cls) { converter_cls = cls.ptr(); }

py::handle converter_class() { return py::handle(converter_cls); }

}  // namespace orvo::converter
