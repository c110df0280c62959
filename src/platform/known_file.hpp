// A file as this process last read or wrote it, and the one checked step by which such a file is
// changed against other processes: under its exclusive lock, its name still leads to it, it is
// that very file (not another one given its inode number since), and it holds exactly the text
// this process knows. Anything else means the file has moved on.
#pragma once

#include <pybind11/pybind11.h>

#include <optional>
#include <string>

#include "platform/os_calls.hpp"
#include "platform/owned_files.hpp"
#include "platform/pinned_file.hpp"

namespace orvo {
namespace py = pybind11;

// All of the open regular file `fd`, read from its start without the GIL; the host's OSError
// naming `path` on failure.
std::string read_all(int fd, py::handle path);

struct KnownFile {
    py::object path;        // the name it was read or written by
    bool link = false;      // that name was a symbolic link to it
    FileIdentity identity;  // the file itself (a link's target)
    FileBirth birth;
    std::string text;  // exactly what was read or last written
};

// One change of a known file, begun by `begin` and ended when this goes: the file is open for
// reading and writing, and holds its exclusive lock until `unlock()` or the end.
class FileChange {
  public:
    // Opens what `known.path` leads to, takes its exclusive lock (a lease on it and the lock are
    // waited for out of what is left of `budget`: BlockingIOError after that, nothing done) and
    // checks it under the lock. Nothing when the file has moved on: the name leads elsewhere or
    // nowhere (a regular file's name now a link included), the file is another one or has no name
    // left, or its text is not the known one. A file this process may not open for writing raises
    // the host's OSError.
    static std::optional<FileChange> begin(const KnownFile& known, const WaitBudget& budget);

    // The directory entry at the name (the link itself, for a link).
    FileIdentity entry() const { return entry_.identity(); }
    // A regular file of more than one link at the name itself: moving it would take its text
    // from the other names.
    bool several_links() const { return entry_.is_regular() && entry_.status().st_nlink > 1; }
    const OwnedFd& fd() const { return fd_; }
    // Whether `path` names the entry now, and leads to the file.
    bool named_by(py::handle path) const;
    // Lets the lock go once the change is written, the file still open to be synced: readings
    // then wait for the writing only, not for the syncs.
    void unlock() const;

  private:
    FileChange(PinnedFile entry, OwnedFd fd, FileIdentity file)
        : entry_(std::move(entry)), fd_(std::move(fd)), file_(file) {}
    PinnedFile entry_;  // held, so that its identity stays its own (a link's, too)
    OwnedFd fd_;        // the file itself (a link's target)
    FileIdentity file_;
};

}  // namespace orvo
