#include "platform/logger.hpp"

#include <exception>

#include "platform/host.hpp"

namespace orvo {

namespace {
py::tuple fetch_error() {
    py::error_already_set err;
    py::object trace = err.trace() ? py::object(err.trace()) : py::object(py::none());
    return py::make_tuple(err.type(), err.value(), trace);
}
}  // namespace

py::tuple current_exception_info() {
    try {
        throw;
    } catch (py::error_already_set& e) {
        py::object trace = e.trace() ? py::object(e.trace()) : py::object(py::none());
        return py::make_tuple(e.type(), e.value(), trace);
    } catch (py::builtin_exception& e) {
        e.set_error();
        return fetch_error();
    } catch (std::exception& e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
        return fetch_error();
    } catch (...) {
        PyErr_SetString(PyExc_RuntimeError, "unknown C++ exception");
        return fetch_error();
    }
}

Logger::Logger(const char* name) : logger_(host_attr("logging", "getLogger")(name)) {}

}  // namespace orvo
