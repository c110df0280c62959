// The host's os functions as the file layer calls them: looked up at each call, like every host
// function here, so that what a host or test puts in their place is what runs.
#pragma once

#include <pybind11/pybind11.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <initializer_list>
#include <string>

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
// that grow from 1 ms to `longest`, and returns false once `limit` has passed.
class Patience {
  public:
    Patience(std::chrono::milliseconds limit, double longest);
    bool pause();

  private:
    std::chrono::steady_clock::time_point deadline_;
    double step_ = 0.001;
    double longest_;
};

// How long one save, deletion or edit waits in all for the locks and leases that others hold: any
// user who can read a file (or a directory) can hold its lock.
constexpr std::chrono::milliseconds lock_wait{5000};

// A bound on all the waiting of one job (a save, a reading): what is left of it, never below 0.
class WaitBudget {
  public:
    explicit WaitBudget(std::chrono::milliseconds total)
        : total_(total), deadline_(std::chrono::steady_clock::now() + total) {}
    std::chrono::milliseconds left() const;
    std::chrono::milliseconds total() const { return total_; }

  private:
    std::chrono::milliseconds total_;
    std::chrono::steady_clock::time_point deadline_;
};

// `wait` in whole seconds, rounded, as messages give it.
std::string whole_seconds(std::chrono::milliseconds wait);

enum class LockOutcome { locked, no_locks, held_elsewhere, not_wanted };

// Takes the advisory lock `operation` (LOCK_EX, LOCK_SH) of the open file `fd` through the host's
// fcntl.flock, polled for at most `wait`. no_locks where the file system has none;
// held_elsewhere when another holder kept it all that time; not_wanted as soon as `wanted` (asked
// before each pause, when given) says the lock is no longer worth waiting for.
[[nodiscard]] LockOutcome try_lock_for(py::handle fd, int operation, std::chrono::milliseconds wait,
                         const std::function<bool()>& wanted = {});

// The same, for a job that must have the lock, waited for out of what is left of `budget`: false
// where the file system has no locks (the job goes unlocked); not got by then: BlockingIOError
// "locked by another process, still after <the budget's whole seconds> s" naming `path`, and the
// job must do nothing.
bool lock_bounded(py::handle fd, int operation, py::handle path, const WaitBudget& budget);

// Runs the system call `call` without the GIL, again after each EINTR whose signal handler does
// not raise (one that raises passes its exception through). Returns the call's result, with errno
// as the call left it.
template <class Call>
auto retrying_on_eintr(Call call) -> decltype(call()) {
    for (;;) {
        decltype(call()) result;
        int error;
        {
            py::gil_scoped_release unlocked;
            result = call();
            error = errno;
        }
        if (result >= 0 || error != EINTR) {
            errno = error;
            return result;
        }
        if (PyErr_CheckSignals() != 0) throw py::error_already_set();
    }
}

}  // namespace orvo
