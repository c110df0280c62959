/*
 * Bridges errno values and host OSErrors, and waits for flock locks with growing pauses.
 * try_lock_for retries a non-blocking flock through the host's fcntl module until Patience runs
 * out. lock_bounded turns that outcome into true, false for a file system without locks, or a
 * BlockingIOError naming the path.
 */
#include "platform/os_calls.hpp"

#include <sys/file.h>

#include <algorithm>
#include <string>

#include "platform/host.hpp"

namespace orvo {

py::object os_fn(const char* name) { return host_attr("os", name); }

int error_number(py::error_already_set& e) {
    // Any other exception, or an errno that is not an int, counts as 0.
    if (!e.matches(PyExc_OSError)) return 0;
    py::object number = e.value().attr("errno");
    return PyLong_Check(number.ptr()) ? number.cast<int>() : 0;
}

bool is_error(py::error_already_set& e, std::initializer_list<int> numbers) {
    int number = error_number(e);
    return number != 0 && std::find(numbers.begin(), numbers.end(), number) != numbers.end();
}

void raise_os_error(int number, py::handle path) {
    // errno is set first because PyErr_SetFromErrnoWithFilenameObject reads it; the host picks the
    // subclass, such as FileNotFoundError for ENOENT.
    errno = number;
    PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, path.ptr());
    throw py::error_already_set();
}

void raise_os_error(int number, const char* message, py::handle path) {
    // The host's OSError picks the subclass for `number` when it is made.
    py::object error = py::handle(PyExc_OSError)(number, message, path);
    // Raised as the object's own type, so callers catch the subclass chosen when it was made.
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.ptr())), error.ptr());
    throw py::error_already_set();
}

Patience::Patience(std::chrono::milliseconds limit, double longest)
    : deadline_(std::chrono::steady_clock::now() + limit), longest_(longest) {}

bool Patience::pause() {
    // The deadline is checked before the sleep, so the last pause may end after it; pauses double
    // up to longest.
    if (std::chrono::steady_clock::now() >= deadline_) return false;
    host_attr("time", "sleep")(step_);
    step_ = std::min(step_ * 2, longest_);
    return true;
}

std::chrono::milliseconds WaitBudget::left() const {
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline_) return std::chrono::milliseconds(0);
    // Rounded up, so that a wait of all that is left ends at the deadline, not before it.
    return std::chrono::ceil<std::chrono::milliseconds>(deadline_ - now);
}

std::string whole_seconds(std::chrono::milliseconds wait) {
    // Rounded to the nearest second: 1499 ms gives "1", 1500 ms gives "2".
    return std::to_string((wait.count() + 500) / 1000);
}

LockOutcome try_lock_for(py::handle fd, int operation, std::chrono::milliseconds wait,
                         const std::function<bool()>& wanted) {
    Patience patience(wait, 0.05);
    do {
        try {
            host_attr("fcntl", "flock")(fd, operation | LOCK_NB);
            return LockOutcome::locked;
        } catch (py::error_already_set& e) {
            // These errnos mean the file system has no flock, so the caller goes on unlocked.
            if (is_error(e, {ENOLCK, ENOTSUP, EOPNOTSUPP, EINVAL})) return LockOutcome::no_locks;
            if (!is_error(e, {EWOULDBLOCK})) throw;
        }
        if (wanted && !wanted()) return LockOutcome::not_wanted;
    } while (patience.pause());
    return LockOutcome::held_elsewhere;
}

bool lock_bounded(py::handle fd, int operation, py::handle path, const WaitBudget& budget) {
    switch (try_lock_for(fd, operation, budget.left())) {
        case LockOutcome::locked:
            return true;
        case LockOutcome::no_locks:
            return false;
        case LockOutcome::held_elsewhere:
        case LockOutcome::not_wanted:
            break;
    }
    // flock names no holder: a reader, a save, or a change of this package's that stalled.
    std::string message =
        "locked by another process, still after " + whole_seconds(budget.total()) + " s";
    raise_os_error(EWOULDBLOCK, message.c_str(), path);
}

}  // namespace orvo
