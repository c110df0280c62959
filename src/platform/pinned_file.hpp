// A file pinned by an O_PATH descriptor: what a name led to at one instant. It is looked at on the
// descriptor and then opened itself, through /proc/self/fd, so that no name is looked up between
// the check and the open and nothing put at the name meanwhile is ever opened.
#pragma once

#include <pybind11/pybind11.h>
#include <sys/stat.h>

#include <optional>

#include "platform/owned_files.hpp"

namespace orvo {
namespace py = pybind11;

// A file by device and inode number.
struct FileIdentity {
    dev_t device = 0;
    ino_t inode = 0;
    bool operator==(const FileIdentity& other) const {
        return device == other.device && inode == other.inode;
    }
    bool operator!=(const FileIdentity& other) const { return !(*this == other); }
};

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

    // Opens the pinned file itself with `flags` (O_CLOEXEC and O_NOCTTY added). A file under a
    // lease is waited for as a plain open waits, without the GIL, until the holder lets go or the
    // lease-break time has passed; a signal whose handler does not raise retries. Nothing where
    // /proc/self/fd cannot open it (no /proc): the caller decides without it. Other failures
    // raise the host's OSError naming `path`.
    std::optional<OwnedFd> open(int flags, py::handle path) const;

  private:
    explicit PinnedFile(OwnedFd fd) : fd_(std::move(fd)) {}
    OwnedFd fd_;
    struct stat status_{};
};

}  // namespace orvo
