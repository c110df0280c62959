// Saving table files. Each save first decides its way from what is at the name, then carries it
// out: it replaces a file only where nothing is lost by that, creates a missing file without ever
// replacing a name that appeared meanwhile, and otherwise writes into the file in place. No path
// is resolved here: symbolic links are left to the kernel's open. Linux only (extended
// attributes, inode flags, flock, leases, renameat2).
#pragma once

#include <pybind11/pybind11.h>

#include <optional>

#include "platform/owned_files.hpp"

namespace orvo {
namespace py = pybind11;

// The directory sync that follows a step already on disk failed (the host's OSError). The step
// stays done: the name holds the new file, or the removed file is gone.
// A regular file a save wrote: what tells it apart, and whether its name is a link to it.
struct SavedFile {
    FileIdentity identity;
    FileBirth birth;
    bool link = false;
};

class DirectorySyncError : public py::error_already_set {
  public:
    explicit DirectorySyncError(const py::error_already_set& e) : py::error_already_set(e) {}
};

// Writes `text` (a host text) encoded as UTF-8 to the file `path` (a host path text, encoded as
// the host's os functions encode it). The text is encoded first; the directory is never created.
// By what is at `path` (looked at with lstat):
// - a regular file of one link whose owner, group, mode, extended attributes (ACLs included),
//   inode flags and project a new file in its directory can take: replaced. The file must open for
//   writing, as for an in-place write, and its lock is taken shared, so that no in-place write or
//   checked kit change of this package (each under the exclusive lock) is under way when it is
//   replaced, while readings go on. An exclusive lock that outlasts the save's budget fails the
//   save, as for an in-place write: flock names no holder, and a change of this package that
//   stalled under it would still act on the name. A private temporary file
//   beside it takes those attributes before any content, is written and synced, renamed over the
//   name, and the directory is synced.
//   Readers see the old file or the new one, whole, and a power cut keeps one of them.
// - nothing: created. A temporary file made with the mode a plain write asks for (the kernel
//   applies the umask or the directory's default ACL) is written and synced, then published in
//   one step that never replaces a name that appeared meanwhile (renameat2 RENAME_NOREPLACE; a
//   hard link where that is refused), and the directory is synced. On a file
//   system without hard links either, the name is created exclusively and written in place, so a
//   reader can see it partly written.
// - anything else (a symbolic link, a file of several links, a file whose attributes this process
//   cannot give, a device, a FIFO, a file in a directory that takes no new file or no room for a
//   second copy, a name that cannot be renamed over): written in place. The open follows links by
//   the kernel's rules and creates a missing file; the file is not truncated first. A regular file
//   is locked (advisory, against other saves of this package), looked at once locked, its new
//   length reserved first (fallocate, the length kept; a file system that cannot reserve goes
//   without), then it is
//   written from the start (padded with empty lines to the old length, so that a write that
//   completes never reads as the new text followed by the rest of the old), cut to length and
//   synced. A lock still held when the save's budget is spent fails the save (BlockingIOError,
//   the file as its holder leaves it): a failed save can be retried, a file two saves wrote at
//   once cannot. A file system without locks is written unlocked, as a plain write is. Readers can
//   see the file partly written, and a failure while it is written (an I/O error) can leave it so
//   (the new bytes written so far, then the old tail); any failure after the reservation gives the
//   file back its old length.
// One budget of 5 s bounds all the waiting of one save, over every try: a lease on a regular file
// is polled for out of it (its break starts at the first try), only for the file that was there
// when the lease was met: what the holder puts at the name meanwhile (a FIFO, say) is never waited
// on. A lease still held when the budget is spent fails the save (BlockingIOError "under a lease,
// still after 5 s"). A name that changes under the save (an opened file with no name left
// included) makes it decide again, out of what is left of the budget.
// A failure of the system raises the host's OSError; a text or path that cannot be encoded (a
// lone surrogate) raises UnicodeEncodeError before anything is touched; a missing directory raises
// FileNotFoundError naming `path`; an interrupt, or an error that a host function put in place
// raises, passes through. None leaves a temporary file or an open descriptor, and the file is as it
// was (in place: its length, and its text unless the writing had begun), except after a
// DirectorySyncError. Returns the regular file that now holds the text (a link's target), or
// nothing when what took it was not a regular file.
std::optional<SavedFile> replace_file_utf8(py::handle path, py::handle text);

// Writes `text` (UTF-8) into the regular file `fd` (opened at `path` for reading and writing,
// its exclusive lock held by the caller) as an in-place save writes it: from the start, padded
// with empty lines to the old length, then cut. While it writes, a reading around the lock can see
// the new bytes written so far followed by the old tail; a failed write leaves the file so, at its
// old length. Not synced: the caller syncs it, once it has let the lock go.
void rewrite_locked(const OwnedFd& fd, py::handle path, py::handle text);

// Removes the file `path` and syncs its directory, so that the removal survives a power cut.
void remove_file(py::handle path);

// Syncs the directory of `path` after a change of its entries: DirectorySyncError on failure.
void sync_directory_of(py::handle path);

}  // namespace orvo
