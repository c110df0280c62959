// Saving table files. Each save makes one decision, as a careful editor does: it replaces a file
// only where nothing is lost by that, creates a missing file without ever replacing a name that
// appeared meanwhile, and otherwise writes into the file in place. No path is resolved here:
// symbolic links are left to the kernel's open.
#pragma once

#include <pybind11/pybind11.h>

namespace orvo {
namespace py = pybind11;

// Writes `text` (a host text) encoded as UTF-8 to the file `path` (a host path text). The text
// is encoded first; the directory is never created. By what is at `path` (looked at with lstat):
// - a regular file of one link whose owner, group, mode and extended attributes (ACLs included)
//   a new file in its directory can take: replaced. The file must open for writing, as for an
//   in-place write. A private temporary file beside it takes those attributes before any content,
//   is written and synced, renamed over the name, and the directory is synced. Readers see the
//   old file or the new one, whole, and a power cut keeps one of them.
// - nothing: created. A private temporary file is written and synced, then linked to the name,
//   which fails rather than replaces when the name appeared meanwhile (the save then decides
//   again), and the directory is synced. On a file system without hard links the name is created
//   exclusively and written in place, so a reader can see it partly written.
// - anything else (a symbolic link, a file of several links, a file whose owner or group this
//   process cannot give, a device, a FIFO, a file in a directory that takes no new file, a name
//   that cannot be renamed over): written in place. The open follows links by the kernel's rules
//   and creates a missing file; the file is not truncated first. A regular file is locked
//   (advisory, against other saves of this package), its new length is reserved first where the
//   file system can, then it is written from the start, cut to length and synced. Readers can see
//   it partly written, and a failure after the reservation (an I/O error) can leave it so.
// Any failure raises the host's OSError; the file is then as it was (in place: as far as the
// reservation promises) and no temporary file is left.
void replace_file_utf8(py::handle path, py::handle text);

// Writes `text` encoded as UTF-8 to the new file `path`, created as a missing file is above, and
// never replaces anything: returns false, writing nothing, when `path` exists already (a dangling
// link or a file another process made a moment ago included).
bool create_file_utf8(py::handle path, py::handle text);

// Removes the file `path` and syncs its directory, so that the removal survives a power cut.
void remove_file(py::handle path);

}  // namespace orvo
