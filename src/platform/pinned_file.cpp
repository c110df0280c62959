#include "platform/pinned_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>

#include "platform/os_calls.hpp"

namespace orvo {

FileIdentity identity_of_fd(int fd) {
    struct stat status;
    if (::fstat(fd, &status) != 0) raise_os_error(errno, py::none());
    return {status.st_dev, status.st_ino};
}

std::optional<PinnedFile> PinnedFile::pin(py::handle path, bool follow) {
    std::string name = encoded_path(path);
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
    PinnedFile pinned{OwnedFd(fd)};
    if (error != 0) raise_os_error(error, path);
    pinned.status_ = status;
    return pinned;
}

std::optional<OwnedFd> PinnedFile::open(int flags, py::handle path) const {
    std::string self = "/proc/self/fd/" + std::to_string(fd_.number());
    flags |= O_CLOEXEC | O_NOCTTY;
    // Non-blocking first: a lease then answers EWOULDBLOCK instead of holding the GIL.
    int extra = O_NONBLOCK;
    for (;;) {
        int fd, error;
        {
            py::gil_scoped_release unlocked;
            fd = ::open(self.c_str(), flags | extra);
            error = errno;
        }
        if (fd >= 0) return OwnedFd(fd);
        if (error == ENOENT) return std::nullopt;  // no /proc: the descriptor itself is there
        if (error == EWOULDBLOCK && extra != 0) {
            extra = 0;  // under a lease: wait for it as a plain open would
            continue;
        }
        if (error != EINTR) raise_os_error(error, path);
        if (PyErr_CheckSignals() != 0) throw py::error_already_set();
    }
}

}  // namespace orvo
