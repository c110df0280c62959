// Module globals, the class, and the helpers every operation shares.
#include <string>

#include "platform/host.hpp"
#include "platform/module_globals.hpp"
#include "torvel_brenk.hpp"

namespace orvo::torvel {

namespace {
ModuleGlobals module_globals;
// A strong reference, kept for the life of the process like the module itself.
PyObject* torvel_cls = nullptr;
// Built once by set_module as the module's short name followed by " init", and returned by
// init_line for the constructor's debug line.
std::string init_text;
}  // namespace

void set_module(const py::module_& m) {
    module_globals.set_module(m);
    init_text = module_globals.short_name() + " init";
}

const std::string& init_line() { return init_text; }

py::object global(const char* name) { return module_globals.get(name); }

py::object ret_code(const char* member) { return global("RetCode").attr(member); }

// RetCode is compared by identity with RetCode.OK, so any other object counts as failure, even one
// that compares equal.
bool is_ok(py::handle ret) {
    py::object code = ret.attr("RetCode");
    return code.is(ret_code("OK"));
}

// A bool passes PyLong_Check, and a value beyond 64 bits raises the OverflowError that
// PyLong_AsLongLong sets.
std::int64_t exact_int(py::handle value, const char* what) {
    if (!PyLong_Check(value.ptr()))
        throw py::type_error(std::string(what) + " must be an int, not " + type_name(value));
    long long result = PyLong_AsLongLong(value.ptr());
    if (result == -1 && PyErr_Occurred()) throw py::error_already_set();
    return static_cast<std::int64_t>(result);
}

std::int64_t int_attribute(py::handle self, const char* name) {
    return exact_int(self.attr(name), name);
}

// Logs the message at error level and builds the failure record without sending any command.
py::object refuse(py::handle self, const char* code, const std::string& message) {
    device_logger(self).error(py::str(message));
    return global("RetType")(ret_code(code), message);
}

// Takes a new reference that is never released. torvel_class hands out a borrowed handle, which is
// null until this has run.
void set_class(py::handle cls) {
    torvel_cls = py::reinterpret_borrow<py::object>(cls).release().ptr();
}

py::handle torvel_class() { return py::handle(torvel_cls); }

}  // namespace orvo::torvel
