// Renaming a file to a name that must not exist yet: exactly one of several processes that rename
// one file at once wins, and nothing that appeared at the new name is ever replaced.
#pragma once

#include <pybind11/pybind11.h>

namespace orvo {
namespace py = pybind11;

enum class NoReplace {
    renamed,        // `to` now names the file that `from` named; `from` is gone
    target_exists,  // something is at `to` already: nothing changed
    source_gone,    // nothing at `from` (another process renamed or removed it): nothing changed
    unsupported,    // the file system has neither a no-replace rename nor hard links
};

// Renames `from` to `to` (host path texts) with renameat2(RENAME_NOREPLACE), run without the GIL.
// Where the call or its flag is refused (EINVAL, ENOSYS, ENOTSUP, EOPNOTSUPP, or EPERM from a
// profile that denies system calls it does not know), a hard link then the removal of `from` do
// the same; a process that links while another one moves the same file drops its own extra link
// again, which loses nothing. Any other failure raises the host's OSError.
NoReplace rename_no_replace(py::handle from, py::handle to);

}  // namespace orvo
