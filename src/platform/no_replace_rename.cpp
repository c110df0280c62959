#include "platform/no_replace_rename.hpp"

#include <fcntl.h>
#include <stdio.h>

#include <cerrno>
#include <string>

#include "platform/os_calls.hpp"
#include "platform/owned_files.hpp"

namespace orvo {

namespace {

// The errno of renameat2(RENAME_NOREPLACE) from `from` to `to`, 0 on success.
int renameat2_no_replace(const char* from, const char* to) {
    return ::renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0 ? 0 : errno;
}

}  // namespace

NoReplace rename_no_replace(py::handle from, py::handle to) {
    std::string source = encoded_path(from), target = encoded_path(to);
    int error;
    {
        py::gil_scoped_release unlocked;
        error = renameat2_no_replace(source.c_str(), target.c_str());
        // A call that the kernel runs fails on an empty name with ENOENT; a refused one fails
        // again with EPERM. A sticky directory, say, refuses only the first.
        if (error == EPERM && renameat2_no_replace("", "") == EPERM) error = ENOSYS;
    }
    switch (error) {
        case 0:
            return NoReplace::renamed;
        case EEXIST:
            return NoReplace::target_exists;
        case ENOENT:
            return NoReplace::source_gone;
        case EINVAL:
        case ENOSYS:
        case ENOTSUP:
#if EOPNOTSUPP != ENOTSUP
        case EOPNOTSUPP:
#endif
            return NoReplace::unsupported;
        default:
            raise_os_error(error, to);
    }
}

}  // namespace orvo
