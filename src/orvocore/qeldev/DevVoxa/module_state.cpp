#include "voxa.hpp"

namespace orvo::voxa {

namespace {
ModuleGlobals module_globals;
// Borrowed: the module keeps the class alive for the life of the process.
PyObject* voxa_cls = nullptr;
}  // namespace

const ModuleGlobals& globals() { return module_globals; }

void set_module(const py::module_& m) { module_globals.set_module(m); }

void set_voxa_class(py::handle cls) { voxa_cls = cls.ptr(); }

py::handle voxa_class() { return py::handle(voxa_cls); }

}  // namespace orvo::voxa
