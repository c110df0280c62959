// Renaming a file to a name that must not exist yet: of several processes that rename one file
// at once exactly one wins, and nothing that appeared at the new name is ever replaced.
#pragma once

#include <pybind11/pybind11.h>

namespace orvo {
namespace py = pybind11;

enum class NoReplace {
    renamed,        // `to` now names the file that `from` named; `from` is gone
    target_exists,  // something is at `to` already: nothing changed
    source_gone,    // nothing at `from` (another process renamed or removed it): nothing changed
    unsupported,    // the call or its flag is refused here: nothing changed
};

// Renames `from` to `to` (host path texts) with renameat2(RENAME_NOREPLACE), run without the GIL.
// Unsupported where the file system or the kernel lacks it (EINVAL, ENOSYS, ENOTSUP, EOPNOTSUPP)
// or where a profile that denies system calls it does not know refuses the call (EPERM, told
// apart from a refused permission by a second call that cannot succeed). Any other failure, a
// permission refused included, raises the host's OSError.
NoReplace rename_no_replace(py::handle from, py::handle to);

// Renames `from` to `to` plainly, replacing what is at `to`: renamed, or source_gone.
NoReplace rename_replacing(py::handle from, py::handle to);

// The same as rename_no_replace where that is unsupported, for renames that no other process must
// see under two names (so no hard link): `to` is looked at, then `from` renamed plainly, both under
// an exclusive advisory lock of the directory that every such rename of this package takes, so that
// two of them never take one name. A directory that cannot be opened or locked goes unlocked.
NoReplace rename_after_look(py::handle from, py::handle to);

}  // namespace orvo
