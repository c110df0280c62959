// The host's os functions as the file layer calls them: looked up at each call, like every host
// function here, so that what a host or test puts in their place is what runs.
#pragma once

#include <pybind11/pybind11.h>

#include <chrono>
#include <initializer_list>

namespace orvo {
namespace py = pybind11;

py::object os_fn(const char* name);

// The errno of a host OSError, 0 for any other error.
int error_number(py::error_already_set& e);

bool is_error(py::error_already_set& e, std::initializer_list<int> numbers);

// Raises the host's OSError (of the subclass the host picks for it) for `number` on `path`
// (None: no file named).
[[noreturn]] void raise_os_error(int number, py::handle path);

// The same with the message `message` instead of the system's.
[[noreturn]] void raise_os_error(int number, const char* message, py::handle path);

// A wait that polls: `pause()` sleeps through the host (other threads run meanwhile) in steps
// that grow from 5 ms to `longest`, and returns false once `limit` has passed.
class Patience {
  public:
    Patience(std::chrono::milliseconds limit, double longest);
    bool pause();

  private:
    std::chrono::steady_clock::time_point deadline_;
    double step_ = 0.005;
    double longest_;
};

}  // namespace orvo
