// Table files (calibration, delta frequency, beam, kit) opened for reading: whatever is put at a
// table's name, a reading opens only a regular file, never waits on it and never takes it as a
// controlling terminal.
#pragma once

#include <pybind11/pybind11.h>

#include "platform/os_calls.hpp"
#include "platform/owned_files.hpp"

namespace orvo {
namespace py = pybind11;

struct OpenedTableFile {
    enum State {
        opened,       // `fd` is the regular file the name leads to
        missing,      // nothing at the name (`error`: ENOENT or ENOTDIR); a link to nothing raises
        not_regular,  // the name leads to something else than a regular file: not opened
        changing,     // the name led to another file at each open than at the look before it
        leased,       // another process's lease held it past the wait
    };
    State state = missing;
    int error = 0;
    OwnedFd fd;
    bool link = false;  // the name is a symbolic link
    FileIdentity identity;
};

// Opens what `path` leads to for reading when it is a regular file: looked at first (links
// followed), then opened without blocking and never as a terminal, and the file opened must be the
// one looked at. A regular file put at the name in between (a save replacing the file) is looked
// at anew, a bounded number of times (then changing). A file under another's lease is
// tried again until `budget` is spent. Other failures raise the host's OSError naming `path`.
OpenedTableFile open_regular(py::handle path, const WaitBudget& budget);

// The host text stream builtins.open(path, "r", encoding=encoding, newline=newline) gives
// (nullptr: None, the host's default), of the file open_regular opens, with 5 s for a lease.
// Anything but a regular file (or a name that kept changing) raises the host's OSError (EINVAL,
// "not a regular file") naming `path`, a lease held all that time BlockingIOError, a missing file
// FileNotFoundError.
py::object open_table_file(py::handle path, const char* encoding, const char* newline);

}  // namespace orvo
