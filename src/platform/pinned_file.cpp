/*
 * Opens a file only if it is still the file a name led to when it was checked. pin opens an O_PATH
 * descriptor and fstats it without the GIL. open reopens that descriptor through /proc/self/fd and
 * falls back to the name, with an identity check, when /proc has no entry. A lease (EWOULDBLOCK)
 * is polled with Patience out of what is left of the WaitBudget, with steps growing to 0.1 s.
 * open_without_blocking pins only after a plain non-blocking open hits a lease.
 */
#include "platform/pinned_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <utility>

#include "platform/host.hpp"
#include "platform/os_calls.hpp"

namespace orvo {

namespace {

using std::chrono::milliseconds;

// The host's os.open of `path` with `flags`, without blocking.
OwnedFd open_name(py::handle path, int flags) {
    // The mode 0666 applies only when the caller's flags include O_CREAT.
    return OwnedFd(host_attr("os", "open")(path, flags | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0666));
}

}  // namespace

void raise_under_lease(milliseconds waited, py::handle path) {
    std::string seconds = whole_seconds(waited);
    // The message names the total of the budget, not the time actually spent.
    raise_os_error(EWOULDBLOCK, ("under a lease, still after " + seconds + " s").c_str(), path);
}

std::optional<OwnedFd> open_past_lease(py::handle path, int flags, const WaitBudget& budget) {
    Patience patience(budget.left(), 0.1);
    // do-while: the open is tried once even when the budget is already spent.
    do {
        try {
            return OwnedFd(host_attr("os", "open")(path, flags));
        } catch (py::error_already_set& e) {
            if (!is_error(e, {EWOULDBLOCK})) throw;
        }
    } while (patience.pause());
    return std::nullopt;
}

FileIdentity identity_of_fd(int fd) {
    struct stat status;
    if (::fstat(fd, &status) != 0) raise_os_error(errno, py::none());
    return {status.st_dev, status.st_ino};
}

std::optional<PinnedFile> PinnedFile::pin(py::handle path, bool follow) {
    std::string name = encoded_path(path);
    // O_PATH pins the file without opening it for reading or writing; with O_NOFOLLOW a final link
    // is pinned as the link itself.
    int flags = O_PATH | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW);
    int fd, error = 0;
    struct stat status;
    {
        py::gil_scoped_release unlocked;
        fd = ::open(name.c_str(), flags);
        if (fd < 0)
            error = errno;
        else if (::fstat(fd, &status) != 0)
            error = errno;
    }
    if (fd < 0 && (error == ENOENT || error == ENOTDIR)) return std::nullopt;
    if (fd < 0) raise_os_error(error, path);
    // The descriptor is wrapped before an fstat error is raised, so OwnedFd closes it.
    PinnedFile pinned{OwnedFd(fd), follow};
    if (error != 0) raise_os_error(error, path);
    pinned.status_ = status;
    return pinned;
}

std::optional<OwnedFd> PinnedFile::open(int access, py::handle path,
                                        const WaitBudget& budget) const {
    // Opening through /proc reaches the pinned inode, whatever the name holds now.
    std::string self = "/proc/self/fd/" + std::to_string(fd_.number());
    int flags = access | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
    Patience patience(budget.left(), 0.1);
    for (;;) {
        int fd = retrying_on_eintr([&] { return ::open(self.c_str(), flags); });
        if (fd >= 0) return OwnedFd(fd);
        if (errno == ENOENT) return open_by_name(access, path, budget);  // no /proc
        if (errno != EWOULDBLOCK) raise_os_error(errno, path);
        // pause() returns false once the budget is spent; the loop then ends with BlockingIOError.
        if (!patience.pause()) break;
    }
    raise_under_lease(budget.total(), path);
}

std::optional<OwnedFd> PinnedFile::open_by_name(int access, py::handle path,
                                                const WaitBudget& budget) const {
    Patience patience(budget.left(), 0.1);
    for (;;) {
        try {
            OwnedFd fd = open_name(path, access | (follow_ ? 0 : O_NOFOLLOW));
            // A file opened under the name that is not the pinned one yields nothing; its OwnedFd
            // closes it on return.
            if (identity_of_fd(fd.number()) != identity()) return std::nullopt;
            return fd;
        } catch (py::error_already_set& e) {
            // Gone, a FIFO without a reader, a link not followed: the name leads elsewhere.
            if (is_error(e, {ENOENT, ENXIO, ELOOP, ENOTDIR})) return std::nullopt;
            if (!is_error(e, {EWOULDBLOCK})) throw;
        }
        if (!patience.pause()) break;
    }
    raise_under_lease(budget.total(), path);
}

std::optional<OwnedFd> open_without_blocking(py::handle path, int flags,
                                             std::optional<FileIdentity> expected,
                                             const WaitBudget& budget) {
    try {
        return open_name(path, flags);
    } catch (py::error_already_set& e) {
        if (!is_error(e, {EWOULDBLOCK})) throw;
    }
    std::optional<PinnedFile> pinned = PinnedFile::pin(path, (flags & O_NOFOLLOW) == 0);
    // Something other than a regular file, or a file other than the expected one, yields nothing.
    if (!pinned || !pinned->is_regular() || (expected && pinned->identity() != *expected))
        return std::nullopt;
    // Only the access-mode bits are passed on, because the pinned file already exists.
    return pinned->open(flags & O_ACCMODE, path, budget);
}

}  // namespace orvo
