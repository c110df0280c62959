#include "platform/no_replace_rename.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/host.hpp"
#include "platform/os_calls.hpp"

namespace orvo {

namespace {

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

// The directory of `path`, opened and locked exclusively until the descriptor closes, waited for
// until `budget` is spent (BlockingIOError then). An empty owner where the directory cannot be
// opened or the file system has no locks: the rename goes unlocked.
OwnedFd lock_directory_of(py::handle path, const WaitBudget& budget) {
    py::object dir = host_attr("os.path", "dirname")(path);
    std::string name = encoded_path(dir);
    int number = ::open(name.empty() ? "." : name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (number < 0) return OwnedFd();
    OwnedFd fd(number);
    return lock_bounded(fd.get(), LOCK_EX, dir, budget) ? std::move(fd) : OwnedFd();
}

// The errno of a plain rename from `from` to `to`, 0 on success.
int rename_errno(const char* from, const char* to) { return ::rename(from, to) == 0 ? 0 : errno; }

// Under the directory's lock, `look` (run on `to` without the GIL) gives 0 to go on, then `from`
// is renamed plainly to `to`; the errno of either, 0 when renamed.
template <class Look>
int rename_under_lock(const char* from, py::handle to, Look look, const WaitBudget& budget) {
    std::string target = encoded_path(to);
    OwnedFd locked = lock_directory_of(to, budget);
    py::gil_scoped_release unlocked;  // taken back before `locked` closes
    int error = look(target.c_str());
    return error != 0 ? error : rename_errno(from, target.c_str());
}

RenameOutcome outcome_of(int error, py::handle to) {
    switch (error) {
        case 0:
            return RenameOutcome::renamed;
        case EEXIST:
            return RenameOutcome::target_exists;
        case ENOENT:
            return RenameOutcome::source_gone;
        default:
            raise_os_error(error, to);
    }
}

}  // namespace

RenameOutcome rename_replacing(py::handle from, py::handle to) {
    std::string source = encoded_path(from), target = encoded_path(to);
    int error;
    {
        py::gil_scoped_release unlocked;
        error = rename_errno(source.c_str(), target.c_str());
    }
    return outcome_of(error, to);
}

RenameOutcome rename_after_look(py::handle from, py::handle to, FileIdentity entry,
                                const WaitBudget& budget) {
    std::string source = encoded_path(from);
    int error = rename_under_lock(
        source.c_str(), to,
        [&](const char* target) {
            struct stat status;
            // `from` must still be the entry expected: another rename may have moved it meanwhile.
            if (lstat_errno(source.c_str(), &status) != 0 ||
                FileIdentity{status.st_dev, status.st_ino} != entry)
                return ENOENT;
            int found = lstat_errno(target, &status);
            return found == 0 ? EEXIST : found == ENOENT ? 0 : found;
        },
        budget);
    return outcome_of(error, to);
}

RenameOutcome rename_no_replace(py::handle from, py::handle to) {
    std::string source = encoded_path(from), target = encoded_path(to);
    int error;
    bool refused;
    {
        py::gil_scoped_release unlocked;
        error = renameat2_errno(source.c_str(), target.c_str(), RENAME_NOREPLACE);
        refused = refused_call(error, RENAME_NOREPLACE);
    }
    if (refused) return RenameOutcome::unsupported;
    return outcome_of(error, to);
}

bool replace_link(NewFile& fresh, py::handle to, FileIdentity expected, const WaitBudget& budget) {
    std::string target = encoded_path(to);
    const char* temp = fresh.encoded_path().c_str();
    auto names_expected = [&](const char* path) {
        struct stat status;
        return lstat_errno(path, &status) == 0 && S_ISREG(status.st_mode) &&
               FileIdentity{status.st_dev, status.st_ino} == expected;
    };
    int error;
    bool refused;
    {
        py::gil_scoped_release unlocked;
        error = renameat2_errno(temp, target.c_str(), RENAME_EXCHANGE);
        refused = refused_call(error, RENAME_EXCHANGE);
        if (error == 0) {
            // The temporary name now holds what was at `to`: that link goes. When it is not the
            // file expected, or cannot go, everything goes back.
            error = names_expected(temp) ? (::unlink(temp) == 0 ? 0 : errno) : ENOENT;
            int back = error == 0 ? 0 : renameat2_errno(temp, target.c_str(), RENAME_EXCHANGE);
            if (back != 0) error = back;
        }
    }
    if (refused)
        error = rename_under_lock(
            temp, to, [&](const char* path) { return names_expected(path) ? 0 : ENOENT; }, budget);
    if (error == 0) {
        fresh.published();
        return true;
    }
    if (error == ENOENT) return false;  // `to` names another file, or nothing
    raise_os_error(error, to);
}

}  // namespace orvo
