// Logging through the host's logging registry, by logger name.
#pragma once

#include <utility>

#include <pybind11/pybind11.h>

namespace orvo {
namespace py = pybind11;

// The (type, value, traceback) triple of the exception being handled; call inside a catch block.
// C++ exceptions are turned into the Python exceptions pybind11 would raise for them.
py::tuple current_exception_info();

class Logger {
public:
    explicit Logger(const char* name);
    explicit Logger(py::object logger) : logger_(std::move(logger)) {}

    // Ready texts or %-style formats with separate arguments, as the host's logging takes them.
    template <class... Args>
    void debug(const char* fmt, Args&&... args) const {
        logger_.attr("debug")(fmt, std::forward<Args>(args)...);
    }
    template <class... Args>
    void info(const char* fmt, Args&&... args) const {
        logger_.attr("info")(fmt, std::forward<Args>(args)...);
    }
    template <class... Args>
    void warning(const char* fmt, Args&&... args) const {
        logger_.attr("warning")(fmt, std::forward<Args>(args)...);
    }
    template <class... Args>
    void error(const char* fmt, Args&&... args) const {
        logger_.attr("error")(fmt, std::forward<Args>(args)...);
    }
    // Error level with the traceback of the exception being handled (call inside a catch block).
    template <class... Args>
    void exception(const char* fmt, Args&&... args) const {
        logger_.attr("error")(fmt, std::forward<Args>(args)...,
                              py::arg("exc_info") = current_exception_info());
    }

    const py::object& object() const { return logger_; }

private:
    py::object logger_;
};

}  // namespace orvo
