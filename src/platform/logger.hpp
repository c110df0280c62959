// Logging through the host's logging registry, by logger name.
#pragma once

#include <pybind11/pybind11.h>

#include <string>
#include <type_traits>
#include <utility>

#include "platform/text_convert.hpp"

namespace orvo {
namespace py = pybind11;

// A log format: a host text as it is, a text built in C++ from utf8_bytes pieces through
// host_text, so that every character of the host texts it was built from survives.
struct LogFormat {
    LogFormat(const char* literal) : text(literal) {}
    LogFormat(const std::string& bytes) : text(host_text(bytes)) {}
    LogFormat(py::str host) : text(std::move(host)) {}
    LogFormat(const py::object& host) : text(host) {}
    template <class Policy>
    LogFormat(const py::detail::accessor<Policy>& host) : text(py::object(host)) {}
    py::str text;
};

// A log argument as the host receives it: texts built in C++ as LogFormat takes them.
template <class T>
decltype(auto) log_arg(T&& value) {
    if constexpr (std::is_same_v<std::decay_t<T>, std::string>) {
        return py::object(host_text(value));
    } else {
        return std::forward<T>(value);
    }
}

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
    void debug(const LogFormat& fmt, Args&&... args) const {
        log("debug", DEBUG, fmt.text, log_arg(std::forward<Args>(args))...);
    }
    template <class... Args>
    void info(const LogFormat& fmt, Args&&... args) const {
        log("info", INFO, fmt.text, log_arg(std::forward<Args>(args))...);
    }
    template <class... Args>
    void warning(const LogFormat& fmt, Args&&... args) const {
        log("warning", WARNING, fmt.text, log_arg(std::forward<Args>(args))...);
    }
    template <class... Args>
    void error(const LogFormat& fmt, Args&&... args) const {
        log("error", ERROR, fmt.text, log_arg(std::forward<Args>(args))...);
    }
    // Error level with the traceback of the exception being handled (call inside a catch block).
    template <class... Args>
    void exception(const LogFormat& fmt, Args&&... args) const {
        if (!isEnabledFor(ERROR)) return;
        logger_.attr("error")(fmt.text, log_arg(std::forward<Args>(args))...,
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

// The logger of a device object: its base's `_logger`, the only one a driver logs through.
inline Logger device_logger(py::handle device) { return Logger(device.attr("_logger")); }

}  // namespace orvo
