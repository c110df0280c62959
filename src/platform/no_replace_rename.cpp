#include "platform/no_replace_rename.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>

#include <cerrno>
#include <string>

#include "platform/arguments.hpp"
#include "platform/host.hpp"
#include "platform/os_calls.hpp"
#include "platform/owned_files.hpp"

namespace orvo {

namespace {

// The errno of renameat2(RENAME_NOREPLACE) from `from` to `to`, 0 on success.
int renameat2_no_replace(const char* from, const char* to) {
    return ::renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0 ? 0 : errno;
}

// The directory of `path`, opened and locked exclusively (flock, waited for without the GIL) until
// the descriptor closes; an empty owner where it cannot be opened or locked.
OwnedFd lock_directory_of(py::handle path) {
    std::string dir = encoded_path(host_attr("os.path", "dirname")(path));
    int number = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (number < 0) return OwnedFd();
    OwnedFd fd(number);
    for (;;) {
        int result, error;
        {
            py::gil_scoped_release unlocked;
            result = ::flock(number, LOCK_EX);
            error = errno;
        }
        if (result == 0) return fd;
        if (error != EINTR) return OwnedFd();
        if (PyErr_CheckSignals() != 0) throw py::error_already_set();
    }
}

}  // namespace

NoReplace rename_replacing(py::handle from, py::handle to) {
    try {
        os_fn("rename")(from, to);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_FileNotFoundError)) throw;
        return NoReplace::source_gone;
    }
    return NoReplace::renamed;
}

NoReplace rename_after_look(py::handle from, py::handle to) {
    OwnedFd locked = lock_directory_of(to);
    if (truthy(host_attr("os.path", "lexists")(to))) return NoReplace::target_exists;
    return rename_replacing(from, to);
}

NoReplace rename_no_replace(py::handle from, py::handle to) {
    std::string source = encoded_path(from), target = encoded_path(to);
    int error;
    {
        py::gil_scoped_release unlocked;
        error = renameat2_no_replace(source.c_str(), target.c_str());
        // A call that the kernel runs fails on an empty name with ENOENT; a refused one fails
        // again with EPERM. A sticky directory, say, refuses only the first.
        if (error == EPERM && renameat2_no_replace("", "") == EPERM) error = ENOSYS;
    }
    switch (error) {
        case 0:
            return NoReplace::renamed;
        case EEXIST:
            return NoReplace::target_exists;
        case ENOENT:
            return NoReplace::source_gone;
        case EINVAL:
        case ENOSYS:
        case ENOTSUP:
#if EOPNOTSUPP != ENOTSUP
        case EOPNOTSUPP:
#endif
            return NoReplace::unsupported;
        default:
            raise_os_error(error, to);
    }
}

}  // namespace orvo
