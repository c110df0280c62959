/*
 * Keeps a module's dict and short name for lookups of its globals at call time.
 */
#include "platform/module_globals.hpp"

namespace orvo {

void ModuleGlobals::set_module(const py::module_& module) {
    py::object dict = module.attr("__dict__");
    dict_ = dict.release().ptr();
    std::string name = py::str(module.attr("__name__")).cast<std::string>();
    std::size_t dot = name.rfind('.');
    // For example "a.b.DevVoxa" gives "DevVoxa"; a name without dots is kept whole.
    short_name_ = dot == std::string::npos ? name : name.substr(dot + 1);
}

py::object ModuleGlobals::get(const char* name) const {
    // The value is borrowed and owned anew below; before set_module every name is undefined.
    PyObject* value = dict_ == nullptr ? nullptr : PyDict_GetItemString(dict_, name);
    if (value == nullptr) {
        PyErr_Format(PyExc_NameError, "name '%s' is not defined", name);
        throw py::error_already_set();
    }
    return py::reinterpret_borrow<py::object>(value);
}

}  // namespace orvo
