// Guarded operations: a failure is reported and turned into a fixed result instead of raised.
#pragma once

#include <pybind11/pybind11.h>

#include <exception>

namespace orvo {
namespace py = pybind11;

// Runs `body`. When it fails with a host Exception or a C++ exception, runs `on_failure` inside
// the handler (so that a logger's exception() sees the error) and returns what that returns.
// Errors outside Exception (KeyboardInterrupt, SystemExit) pass through.
template <class Body, class OnFailure>
auto guarded(Body&& body, OnFailure&& on_failure) -> decltype(body()) {
    try {
        return body();
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        return on_failure();
    } catch (std::exception&) {
        return on_failure();
    }
}

}  // namespace orvo
