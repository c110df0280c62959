// A module's globals read at call time through its dict, as the host reads a module global:
// a host or test may replace one, and no import happens on the way.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

namespace orvo {
namespace py = pybind11;

class ModuleGlobals {
  public:
    // Keeps the module's dict for the life of the process (modules are never unloaded).
    void set_module(const py::module_& module);

    // The global `name`; a NameError like the host's when the module has none.
    py::object get(const char* name) const;

    // The last dot-separated part of the module's name ("DevVoxa").
    const std::string& short_name() const { return short_name_; }

  private:
    PyObject* dict_ = nullptr;  // a strong reference, deliberately never released
    std::string short_name_;
};

}  // namespace orvo
