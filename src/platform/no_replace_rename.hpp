// Renames of table files that must never replace what they are not meant to: a name that must not
// exist yet (of several processes that rename one file at once exactly one wins), and one link of
// a file of several that must be replaced while the others keep their text. Every move here is a
// system call run without the GIL, so no host code runs between a move and what follows it.
#pragma once

#include <pybind11/pybind11.h>

#include "platform/os_calls.hpp"
#include "platform/owned_files.hpp"
#include "platform/pinned_file.hpp"

namespace orvo {
namespace py = pybind11;

enum class RenameOutcome {
    renamed,        // `to` now names the file that `from` named; `from` is gone
    target_exists,  // something is at `to` already: nothing changed
    source_gone,    // nothing at `from` (another process renamed or removed it): nothing changed
    unsupported,    // the call or its flag is refused here: nothing changed
};

// Renames `from` to `to` (host path texts) with renameat2(RENAME_NOREPLACE), in one step.
// Unsupported where the file system or the kernel lacks it (EINVAL, ENOSYS, ENOTSUP, EOPNOTSUPP)
// or where a profile that denies system calls it does not know refuses the call (EPERM, told
// apart from a refused permission by a second call that cannot succeed). Any other failure, a
// permission refused included, raises the host's OSError.
RenameOutcome rename_no_replace(py::handle from, py::handle to);

// Renames `from` to `to` plainly, replacing what is at `to`: renamed, or source_gone.
RenameOutcome rename_replacing(py::handle from, py::handle to);

// The same as rename_no_replace where that is unsupported, for renames that no other process must
// see under two names (so no hard link): `from` (which must still be the directory entry `entry`:
// source_gone otherwise) and `to` are looked at, then `from` renamed plainly. Those are separate
// steps, so they run under an exclusive advisory lock of the directory that every such rename of
// this package takes: two of them never take one name nor move one file; another program writing
// `to` in between would see its file replaced. The lock is waited for until `budget` is spent (any
// user who can read the directory can hold it): not got by then, BlockingIOError and nothing
// moved. A directory that cannot be opened or locked goes unlocked.
RenameOutcome rename_after_look(py::handle from, py::handle to, FileIdentity entry,
                                const WaitBudget& budget);

// Puts the written file `fresh` at `to`, which must still name `expected`, a regular file of
// several links, and removes that link: the file's other links keep their text. True when done;
// false, nothing changed, when `to` names anything else or nothing. A link that cannot be removed
// puts everything back and raises the host's OSError. In one step by
// renameat2(RENAME_EXCHANGE); where that is refused, looked at and renamed as rename_after_look
// does, under the same lock.
bool replace_link(NewFile& fresh, py::handle to, FileIdentity expected, const WaitBudget& budget);

}  // namespace orvo
