#include "platform/no_replace_rename.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>

#include "platform/host.hpp"
#include "platform/os_calls.hpp"

namespace orvo {

namespace {

using std::chrono::milliseconds;

// How long a rename waits for another holder of the directory's lock.
constexpr milliseconds lock_wait{5000};

// The errno of renameat2 from `from` to `to` with `flags`, 0 on success.
int renameat2_errno(const char* from, const char* to, unsigned flags) {
    return ::renameat2(AT_FDCWD, from, AT_FDCWD, to, flags) == 0 ? 0 : errno;
}

// Whether renameat2's `error` means that the call or its flag is refused here. A call that the
// kernel runs fails on an empty name with ENOENT; a refused one fails again with EPERM (a sticky
// directory, say, refuses only the first). Runs without the GIL.
bool refused_call(int error, unsigned flags) {
    switch (error) {
        case EINVAL:
        case ENOSYS:
        case ENOTSUP:
#if EOPNOTSUPP != ENOTSUP
        case EOPNOTSUPP:
#endif
            return true;
        case EPERM:
            return renameat2_errno("", "", flags) == EPERM;
        default:
            return false;
    }
}

// The errno of lstat(`path`) (0: something is there).
int lstat_errno(const char* path, struct stat* status) {
    return ::lstat(path, status) == 0 ? 0 : errno;
}

// The directory of `path`, opened and locked exclusively until the descriptor closes: waited for
// a bounded time, polled without the GIL. An empty owner where the directory cannot be opened or
// the file system has no locks.
OwnedFd lock_directory_of(py::handle path) {
    py::object dir = host_attr("os.path", "dirname")(path);
    std::string name = encoded_path(dir);
    int number = ::open(name.empty() ? "." : name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (number < 0) return OwnedFd();
    OwnedFd fd(number);
    Patience patience(lock_wait, 0.05);
    do {
        int result, error;
        {
            py::gil_scoped_release unlocked;
            result = ::flock(number, LOCK_EX | LOCK_NB);
            error = errno;
        }
        if (result == 0) return fd;
        if (error != EWOULDBLOCK && error != EINTR) return OwnedFd();
        if (PyErr_CheckSignals() != 0) throw py::error_already_set();
    } while (patience.pause());
    std::string waited = std::to_string(lock_wait.count() / 1000);
    raise_os_error(EWOULDBLOCK, ("locked by another rename, still after " + waited + " s").c_str(),
                   dir);
}

// The errno of a plain rename from `from` to `to`, 0 on success.
int rename_errno(const char* from, const char* to) { return ::rename(from, to) == 0 ? 0 : errno; }

// Under the directory's lock, `look` (run on `to` without the GIL) gives 0 to go on, then `from`
// is renamed plainly to `to`; the errno of either, 0 when renamed.
template <class Look>
int rename_under_lock(const char* from, py::handle to, Look look) {
    std::string target = encoded_path(to);
    OwnedFd locked = lock_directory_of(to);
    py::gil_scoped_release unlocked;  // taken back before `locked` closes
    int error = look(target.c_str());
    return error != 0 ? error : rename_errno(from, target.c_str());
}

NoReplace outcome_of(int error, py::handle to) {
    switch (error) {
        case 0:
            return NoReplace::renamed;
        case EEXIST:
            return NoReplace::target_exists;
        case ENOENT:
            return NoReplace::source_gone;
        default:
            raise_os_error(error, to);
    }
}

}  // namespace

NoReplace rename_replacing(py::handle from, py::handle to) {
    std::string source = encoded_path(from), target = encoded_path(to);
    int error;
    {
        py::gil_scoped_release unlocked;
        error = rename_errno(source.c_str(), target.c_str());
    }
    return outcome_of(error, to);
}

NoReplace rename_after_look(py::handle from, py::handle to) {
    std::string source = encoded_path(from);
    int error = rename_under_lock(source.c_str(), to, [](const char* target) {
        struct stat status;
        int found = lstat_errno(target, &status);
        return found == 0 ? EEXIST : found == ENOENT ? 0 : found;
    });
    return outcome_of(error, to);
}

NoReplace rename_no_replace(py::handle from, py::handle to) {
    std::string source = encoded_path(from), target = encoded_path(to);
    int error;
    bool refused;
    {
        py::gil_scoped_release unlocked;
        error = renameat2_errno(source.c_str(), target.c_str(), RENAME_NOREPLACE);
        refused = refused_call(error, RENAME_NOREPLACE);
    }
    if (refused) return NoReplace::unsupported;
    return outcome_of(error, to);
}

bool replace_link(NewFile& fresh, py::handle to, FileIdentity expected) {
    std::string target = encoded_path(to);
    const char* temp = fresh.encoded_path().c_str();
    auto names_expected = [&](const char* path) {
        struct stat status;
        return lstat_errno(path, &status) == 0 && S_ISREG(status.st_mode) &&
               FileIdentity{status.st_dev, status.st_ino} == expected;
    };
    int error;
    bool refused, done = false;
    {
        py::gil_scoped_release unlocked;
        error = renameat2_errno(temp, target.c_str(), RENAME_EXCHANGE);
        refused = refused_call(error, RENAME_EXCHANGE);
        if (error == 0) {
            // The temporary name now holds what was at `to`: that link goes, or, when it is not
            // the file expected, everything goes back.
            done = names_expected(temp);
            if (done)
                ::unlink(temp);
            else
                error = renameat2_errno(temp, target.c_str(), RENAME_EXCHANGE);
        }
    }
    if (!done && refused)
        error = rename_under_lock(
            temp, to, [&](const char* path) { return names_expected(path) ? 0 : ENOENT; });
    done = done || (refused && error == 0);
    if (done) {
        fresh.published();
        return true;
    }
    if (error == 0 || error == ENOENT) return false;  // exchanged back, or nothing at `to`
    raise_os_error(error, to);
}

}  // namespace orvo
