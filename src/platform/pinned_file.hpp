// A file pinned by an O_PATH descriptor: what a name led to at one instant. It is looked at on the
// descriptor and then opened itself, through /proc/self/fd, so that no name is looked up between
// the check and the open and nothing put at the name meanwhile is ever opened.
#pragma once

#include <pybind11/pybind11.h>
#include <sys/stat.h>

#include <chrono>
#include <optional>

#include "platform/os_calls.hpp"
#include "platform/owned_files.hpp"

namespace orvo {
namespace py = pybind11;

// The identity of the open descriptor `fd`.
FileIdentity identity_of_fd(int fd);

class PinnedFile {
  public:
    // Pins what `path` (a host path text) leads to, following links as an open does unless
    // `follow` is false. Nothing when there is nothing there (ENOENT, ENOTDIR); any other failure
    // raises the host's OSError. Runs without the GIL.
    static std::optional<PinnedFile> pin(py::handle path, bool follow);

    const struct stat& status() const { return status_; }
    FileIdentity identity() const { return {status_.st_dev, status_.st_ino}; }
    bool is_regular() const { return S_ISREG(status_.st_mode); }

    // Opens the pinned regular file itself for `access` (O_RDONLY, O_WRONLY, O_RDWR), through
    // /proc/self/fd, without blocking and without the GIL. Where /proc cannot open it, `path` is
    // opened again as it was pinned and kept only while it is the pinned file. A lease held by
    // another process is polled for out of what is left of `budget` (its break starts at the
    // first try), then BlockingIOError "under a lease, still after <the budget's seconds> s".
    // Nothing when `path` no longer leads to the pinned file. A signal whose handler does not raise
    // retries; other failures raise the host's OSError naming `path`.
    std::optional<OwnedFd> open(int access, py::handle path, const WaitBudget& budget) const;

  private:
    explicit PinnedFile(OwnedFd fd, bool follow) : fd_(std::move(fd)), follow_(follow) {}
    std::optional<OwnedFd> open_by_name(int access, py::handle path,
                                        const WaitBudget& budget) const;
    OwnedFd fd_;
    bool follow_;
    struct stat status_{};
};

// Opens `path` through the host's os.open with `flags` (O_NONBLOCK among them): a file under
// another's lease (EWOULDBLOCK, its break now started) is tried again out of what is left of
// `budget`. Nothing when the lease is held all that time; any other failure raises the host's
// OSError.
std::optional<OwnedFd> open_past_lease(py::handle path, int flags, const WaitBudget& budget);

// BlockingIOError "under a lease, still after <n> s" naming `path`.
[[noreturn]] void raise_under_lease(std::chrono::milliseconds waited, py::handle path);

// Opens `path` with `flags` (O_CREAT and O_NOFOLLOW among them) as a plain open would, but never
// blocks: a FIFO opens without waiting for its other end (for writing, ENXIO without a reader).
// A file under a lease (EWOULDBLOCK) is pinned and, while it is a regular file (the file
// `expected`, where given), opened itself by PinnedFile::open: the lease holder may change the
// name meanwhile, and nothing else put there is waited for; the lease out of what is left of
// `budget`. Nothing when the name no longer leads to such a file.
std::optional<OwnedFd> open_without_blocking(py::handle path, int flags,
                                             std::optional<FileIdentity> expected,
                                             const WaitBudget& budget);

}  // namespace orvo
