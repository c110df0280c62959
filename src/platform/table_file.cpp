#include "platform/table_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <optional>
#include <string>

#include "platform/host.hpp"
#include "platform/pinned_file.hpp"

namespace orvo {

namespace {

// The status of `path` (encoded), following links or not; nothing, with `error` set, when there
// is nothing there.
std::optional<struct stat> look_at(const std::string& path, bool follow, py::handle name,
                                   int& error) {
    struct stat status;
    if ((follow ? ::stat(path.c_str(), &status) : ::lstat(path.c_str(), &status)) == 0)
        return status;
    error = errno;
    if (error == ENOENT || error == ENOTDIR) return std::nullopt;
    raise_os_error(error, name);
}

FileIdentity identity_of(const struct stat& status) { return {status.st_dev, status.st_ino}; }

}  // namespace

OpenedTableFile open_regular(py::handle path, const WaitBudget& budget) {
    OpenedTableFile file;
    std::string name = encoded_path(path);
    // A save replaces a file by renaming a new one over it: then the name is looked at again.
    constexpr int max_looks = 10;
    for (int look = 0; look < max_looks; ++look) {
        std::optional<struct stat> entry = look_at(name, false, path, file.error);
        if (!entry) return file;
        file.link = S_ISLNK(entry->st_mode);
        std::optional<struct stat> looked =
            file.link ? look_at(name, true, path, file.error) : entry;
        if (!looked) raise_os_error(file.error, path);  // a link to nothing
        if (!S_ISREG(looked->st_mode)) {
            file.state = OpenedTableFile::not_regular;
            return file;
        }
        // Without blocking: a FIFO without a writer does not hold the open, and a terminal is
        // never taken as the controlling one.
        std::optional<OwnedFd> fd;
        try {
            fd = open_past_lease(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, budget);
        } catch (py::error_already_set& e) {
            // Removed since the look: the next look tells what is there now.
            if (!is_error(e, {ENOENT, ENOTDIR})) throw;
            continue;
        }
        if (!fd) {
            file.state = OpenedTableFile::leased;
            return file;
        }
        struct stat status;
        if (::fstat(fd->number(), &status) != 0) raise_os_error(errno, path);
        if (!S_ISREG(status.st_mode) || identity_of(status) != identity_of(*looked)) continue;
        // A regular file reads the same either way; blocking reads are what a stream expects.
        int flags = ::fcntl(fd->number(), F_GETFL);
        if (flags < 0 || ::fcntl(fd->number(), F_SETFL, flags & ~O_NONBLOCK) != 0)
            raise_os_error(errno, path);
        file.state = OpenedTableFile::opened;
        file.fd = std::move(*fd);
        file.identity = identity_of(status);
        return file;
    }
    file.state = OpenedTableFile::changing;
    return file;
}

py::object open_table_file(py::handle path, const char* encoding, const char* newline) {
    WaitBudget budget(lock_wait);
    OpenedTableFile file = open_regular(path, budget);
    switch (file.state) {
        case OpenedTableFile::opened:
            break;
        case OpenedTableFile::missing:
            raise_os_error(file.error, path);
        case OpenedTableFile::not_regular:
        case OpenedTableFile::changing:
            raise_os_error(EINVAL, "not a regular file", path);
        case OpenedTableFile::leased:
            raise_under_lease(budget.total(), path);
    }
    OwnedFd& fd = file.fd;
    // The stream takes the descriptor through its opener: from the moment the opener returns it
    // the stream closes it on every path, failures of its own making included; before, `fd` does.
    py::cpp_function opener([&fd](py::handle, py::handle) { return fd.release(); });
    auto text_option = [](const char* value) -> py::object {
        return value ? py::object(py::str(value)) : py::object(py::none());
    };
    return cached_attr("builtins", "open")(path, "r", py::arg("encoding") = text_option(encoding),
                                           py::arg("newline") = text_option(newline),
                                           py::arg("opener") = opener);
}

}  // namespace orvo
