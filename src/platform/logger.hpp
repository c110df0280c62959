// Logging through the host's logging registry, by logger name.
#pragma once

#include <pybind11/pybind11.h>

#include <utility>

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
    // The format is a host text, so a text built from device values keeps every character.
    template <class... Args>
    void debug(const py::str& fmt, Args&&... args) const {
        logger_.attr("debug")(fmt, std::forward<Args>(args)...);
    }
    template <class... Args>
    void info(const py::str& fmt, Args&&... args) const {
        logger_.attr("info")(fmt, std::forward<Args>(args)...);
    }
    template <class... Args>
    void warning(const py::str& fmt, Args&&... args) const {
        logger_.attr("warning")(fmt, std::forward<Args>(args)...);
    }
    template <class... Args>
    void error(const py::str& fmt, Args&&... args) const {
        logger_.attr("error")(fmt, std::forward<Args>(args)...);
    }
    // Error level with the traceback of the exception being handled (call inside a catch block).
    template <class... Args>
    void exception(const py::str& fmt, Args&&... args) const {
        logger_.attr("error")(fmt, std::forward<Args>(args)...,
                              py::arg("exc_info") = current_exception_info());
    }

  private:
    py::object logger_;
};

}  // namespace orvo
