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
    // The host's logging levels.
    enum Level { DEBUG = 10, INFO = 20, WARNING = 30, ERROR = 40 };

    explicit Logger(const char* name);
    explicit Logger(py::object logger) : logger_(std::move(logger)) {}

    // The host logger's isEnabledFor(level): test it before building a costly log text.
    //     if (logger_.isEnabledFor(Logger::DEBUG)) logger_.debug("%s", expensive_text());
    bool isEnabledFor(int level) const;

    // Ready texts or %-style formats with separate arguments, as the host's logging takes them.
    // The format is a host text, so a text built from device values keeps every character.
    // A level the logger is not enabled for costs one isEnabledFor call and nothing else.
    template <class... Args>
    void debug(const py::str& fmt, Args&&... args) const {
        log("debug", DEBUG, fmt, std::forward<Args>(args)...);
    }
    template <class... Args>
    void info(const py::str& fmt, Args&&... args) const {
        log("info", INFO, fmt, std::forward<Args>(args)...);
    }
    template <class... Args>
    void warning(const py::str& fmt, Args&&... args) const {
        log("warning", WARNING, fmt, std::forward<Args>(args)...);
    }
    template <class... Args>
    void error(const py::str& fmt, Args&&... args) const {
        log("error", ERROR, fmt, std::forward<Args>(args)...);
    }
    // Error level with the traceback of the exception being handled (call inside a catch block).
    template <class... Args>
    void exception(const py::str& fmt, Args&&... args) const {
        if (!isEnabledFor(ERROR)) return;
        logger_.attr("error")(fmt, std::forward<Args>(args)...,
                              py::arg("exc_info") = current_exception_info());
    }

  private:
    template <class... Args>
    void log(const char* method, int level, const py::str& fmt, Args&&... args) const {
        if (!isEnabledFor(level)) return;
        logger_.attr(method)(fmt, std::forward<Args>(args)...);
    }

    py::object logger_;
};

}  // namespace orvo
