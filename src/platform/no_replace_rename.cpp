#include "platform/no_replace_rename.hpp"

#include <fcntl.h>
#include <stdio.h>

#include <cerrno>
#include <string>

#include "platform/host.hpp"
#include "platform/os_calls.hpp"
#include "platform/owned_files.hpp"

namespace orvo {

namespace {

// The same file by device and inode, looked at without following links.
bool same_file(py::handle status, py::handle path) {
    try {
        return host_attr("os.path", "samestat")(status, os_fn("lstat")(path)).cast<bool>();
    } catch (py::error_already_set& e) {
        if (error_number(e) == 0) throw;
        return false;
    }
}

// A hard link to `from` at `to`, then `from` removed.
NoReplace link_then_unlink(py::handle from, py::handle to) {
    try {
        os_fn("link")(from, to);
    } catch (py::error_already_set& e) {
        if (e.matches(PyExc_FileExistsError)) return NoReplace::target_exists;
        if (e.matches(PyExc_FileNotFoundError)) return NoReplace::source_gone;
        if (is_error(e, {EPERM, ENOTSUP, EOPNOTSUPP, ENOSYS})) return NoReplace::unsupported;
        throw;
    }
    try {
        os_fn("unlink")(from);
        return NoReplace::renamed;
    } catch (py::error_already_set& e) {
        if (error_number(e) == 0) throw;
        py::object mine = os_fn("lstat")(to);
        // Another process moved the file on meanwhile: its name holds the file as well as ours.
        if (e.matches(PyExc_FileNotFoundError)) {
            if (py::int_(mine.attr("st_nlink")) < py::int_(2)) return NoReplace::renamed;
            os_fn("unlink")(to);
            return NoReplace::source_gone;
        }
        // `from` stays: the extra name goes again, then the failure is reported.
        if (same_file(mine, from)) {
            try {
                os_fn("unlink")(to);
            } catch (py::error_already_set& ignored) {
                if (error_number(ignored) == 0) throw;
            }
        }
        throw;
    }
}

}  // namespace

NoReplace rename_no_replace(py::handle from, py::handle to) {
    std::string source = encoded_path(from), target = encoded_path(to);
    int result, number;
    {
        py::gil_scoped_release unlocked;
        result = ::renameat2(AT_FDCWD, source.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE);
        number = errno;
    }
    if (result == 0) return NoReplace::renamed;
    switch (number) {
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
        case EPERM:
            return link_then_unlink(from, to);
        default:
            raise_os_error(number, to);
    }
}

}  // namespace orvo
