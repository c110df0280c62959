/*
 * Builds the exc_info triple of the exception being handled and asks a host logger whether a level
 * is enabled, for the Logger templates.
 */
#include "platform/logger.hpp"

#include <exception>

#include "platform/host.hpp"

namespace orvo {

namespace {
py::tuple exception_info(const py::error_already_set& e) {
    py::object trace = e.trace() ? py::object(e.trace()) : py::object(py::none());
    return py::make_tuple(e.type(), e.value(), trace);
}
}  // namespace

py::tuple current_exception_info() {
    try {
        // Rethrowing the active exception lets each arm convert it; with none active, the program
        // terminates.
        throw;
    } catch (py::error_already_set& e) {
        return exception_info(e);
    } catch (py::builtin_exception& e) {
        // A pybind11 builtin exception sets its own host type, such as ValueError for value_error.
        e.set_error();
    } catch (std::exception& e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
    } catch (...) {
        PyErr_SetString(PyExc_RuntimeError, "unknown C++ exception");
    }
    // The error just set, fetched back as the host sees it.
    return exception_info(py::error_already_set());
}

Logger::Logger(const char* name) : logger_(cached_attr("logging", "getLogger")(name)) {}

bool Logger::isEnabledFor(int level) const {
    // A host logger that only offers the logging methods logs every level.
    PyObject* test = PyObject_GetAttr(logger_.ptr(), interned("isEnabledFor").ptr());
    if (test == nullptr) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
        PyErr_Clear();
        return true;
    }
    py::object enabled = py::reinterpret_steal<py::object>(test)(level);
    // Host truthiness decides a result that is not a bool; an error raised by the test propagates.
    int truth = PyObject_IsTrue(enabled.ptr());
    if (truth < 0) throw py::error_already_set();
    return truth == 1;
}

}  // namespace orvo
