#include "platform/host.hpp"

namespace orvo {

py::object host_attr(const char* module, const char* name) {
    return py::module_::import(module).attr(name);
}

py::object public_member(const char* enum_name, const char* member) {
    return host_attr("orvocore.QelPublic", enum_name).attr(member);
}

std::string type_name(py::handle value) {
    return py::str(py::type::of(value).attr("__name__")).cast<std::string>();
}

py::object as_method(const py::cpp_function& fn) {
    PyObject* method = PyInstanceMethod_New(fn.ptr());
    if (method == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(method);
}

}  // namespace orvo
