#include "platform/table_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <optional>

#include "platform/host.hpp"
#include "platform/os_calls.hpp"
#include "platform/owned_files.hpp"
#include "platform/pinned_file.hpp"

namespace orvo {

namespace {

[[noreturn]] void not_regular(py::handle path) {
    raise_os_error(EINVAL, "not a regular file", path);
}

// The look at `path`: what it leads to, if a regular file.
FileIdentity regular_file_at(py::handle path) {
    py::object status = os_fn("stat")(path);
    if (!S_ISREG(status.attr("st_mode").cast<unsigned long>())) not_regular(path);
    return {static_cast<dev_t>(status.attr("st_dev").cast<unsigned long long>()),
            static_cast<ino_t>(status.attr("st_ino").cast<unsigned long long>())};
}

}  // namespace

py::object open_table_file(py::handle path, const char* encoding, const char* newline) {
    FileIdentity looked = regular_file_at(path);
    // Without blocking: a FIFO without a writer does not hold the open, and a terminal is never
    // taken as the controlling one.
    std::optional<OwnedFd> opened =
        open_past_lease(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, lock_wait);
    if (!opened) raise_under_lease(lock_wait, path);
    OwnedFd& fd = *opened;
    // The name may have led elsewhere by the time it was opened.
    struct stat status;
    if (::fstat(fd.number(), &status) != 0) raise_os_error(errno, path);
    if (!S_ISREG(status.st_mode) || FileIdentity{status.st_dev, status.st_ino} != looked)
        not_regular(path);
    // A regular file reads the same either way; blocking reads are what the stream expects.
    int flags = ::fcntl(fd.number(), F_GETFL);
    if (flags < 0 || ::fcntl(fd.number(), F_SETFL, flags & ~O_NONBLOCK) != 0)
        raise_os_error(errno, path);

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
