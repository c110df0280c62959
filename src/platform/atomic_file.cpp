#include "platform/atomic_file.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <optional>
#include <string>

#include "platform/file_attributes.hpp"
#include "platform/host.hpp"
#include "platform/no_replace_rename.hpp"
#include "platform/os_calls.hpp"
#include "platform/owned_files.hpp"
#include "platform/pinned_file.hpp"

namespace orvo {

namespace {

using std::chrono::milliseconds;

// How long an in-place save waits for another holder of its advisory lock.
constexpr milliseconds lock_wait{5000};

// no_links: the file system has no hard links, so a new name is created exclusively instead.
enum class Outcome { saved, name_changed, in_place, no_links };

bool is_regular(py::handle status) { return S_ISREG(status.attr("st_mode").cast<long>()); }
long links_of(py::handle status) { return status.attr("st_nlink").cast<long>(); }

py::object dir_of(py::handle path) { return host_attr("os.path", "dirname")(path); }

// Makes a directory entry change that is already done durable. A directory this process may not
// read, or a file system that cannot sync one, is left as it is; any other failure is a
// DirectorySyncError.
void sync_dir(py::handle dir) {
    py::object name = py::len(dir) == 0 ? py::str(".") : py::reinterpret_borrow<py::object>(dir);
    try {
        OwnedFd fd;
        try {
            fd = OwnedFd(os_fn("open")(name, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        } catch (py::error_already_set& e) {
            if (is_error(e, {EACCES, EPERM})) return;
            throw;
        }
        try {
            os_fn("fsync")(fd.get());
        } catch (py::error_already_set& e) {
            if (!is_error(e, {EINVAL, EROFS})) throw;
        }
        fd.close();
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_OSError)) throw;
        throw DirectorySyncError(e);
    }
}

// Whether the host's stat result `seen` is of the file whose status is `now`.
bool is_file(py::handle seen, const struct stat& now) {
    py::object device = seen.attr("st_dev"), inode = seen.attr("st_ino");
    return device.equal(py::int_(now.st_dev)) && inode.equal(py::int_(now.st_ino));
}

// How long a plain open waits for a lease holder: the kernel's lease-break time, and a second.
milliseconds lease_break_wait() {
    std::ifstream setting("/proc/sys/fs/lease-break-time");
    long seconds = 45;
    if (!(setting >> seconds) || seconds < 0) seconds = 45;
    return milliseconds((seconds + 1) * 1000);
}

// Opens the existing name `path` for writing as a plain write would, but a FIFO without a reader
// fails at once (ENXIO) rather than waits. A file under a lease (EWOULDBLOCK) is pinned and, while
// it is a regular file (the one lstat gave as `seen`, where given), opened itself, waiting for the
// lease without the GIL: the kernel then counts the save as a writer, which no new lease can shut
// out, until the holder lets go or the lease-break time has passed. The holder may change the name
// meanwhile, so nothing else there is waited for: nothing (decide again) when the name no longer
// leads to such a file. Where the file cannot be opened itself (no /proc), the name is opened
// again without blocking until the lease is broken, and kept only while it is the pinned file.
std::optional<OwnedFd> open_for_writing(py::handle path, int flags, py::handle seen) {
    auto open_name = [&] {
        return OwnedFd(os_fn("open")(path, flags | O_NONBLOCK | O_CLOEXEC, 0666));
    };
    try {
        return open_name();
    } catch (py::error_already_set& e) {
        if (!is_error(e, {EWOULDBLOCK})) throw;
    }
    std::optional<PinnedFile> pinned = PinnedFile::pin(path, (flags & O_NOFOLLOW) == 0);
    if (!pinned || !pinned->is_regular() || (seen && !is_file(seen, pinned->status())))
        return std::nullopt;
    if (std::optional<OwnedFd> fd = pinned->open(flags & O_ACCMODE, path)) return fd;
    milliseconds wait = lease_break_wait();
    Patience patience(wait, 0.1);
    while (patience.pause()) {
        try {
            OwnedFd again = open_name();
            if (identity_of_fd(again.number()) != pinned->identity()) return std::nullopt;
            return again;
        } catch (py::error_already_set& e) {
            if (error_number(e) == 0) throw;
            if (!is_error(e, {EWOULDBLOCK})) return std::nullopt;  // the name changed
        }
    }
    std::string waited = std::to_string(wait.count() / 1000);
    raise_os_error(EWOULDBLOCK, ("under a lease, still after " + waited + " s").c_str(), path);
}

// Takes the advisory lock of the regular file `fd` opened at `path`, waiting a bounded time (any
// user who can read the file can hold it). Not got by then: BlockingIOError, as another save may
// still be writing; a failed save can be retried, a file two saves wrote at once cannot.
void lock(py::handle fd, py::handle path) {
    Patience patience(lock_wait, 0.05);
    do {
        try {
            host_attr("fcntl", "flock")(fd, LOCK_EX | LOCK_NB);
            return;
        } catch (py::error_already_set& e) {
            // A file system without locks is written unlocked, as a plain write would be.
            if (is_error(e, {ENOLCK, ENOTSUP, EOPNOTSUPP, EINVAL})) return;
            if (!is_error(e, {EWOULDBLOCK})) throw;
        }
    } while (patience.pause());
    std::string waited = std::to_string(lock_wait.count() / 1000);
    raise_os_error(EWOULDBLOCK, ("locked by another save, still after " + waited + " s").c_str(),
                   path);
}

// Gives the file `fd` back its length `length` after a failed write, so that no part of the new
// text stays behind the old one.
void restore_length(py::handle fd, py::handle length) {
    if (length.not_equal(py::object(os_fn("fstat")(fd).attr("st_size"))))
        os_fn("ftruncate")(fd, length);
}

// Reserves `size` bytes for the regular file `fd` opened at `path` without changing its length:
// readers never see the file grow with NUL bytes, and a failure leaves it as it was. By fallocate
// itself: glibc's stand-in for a file system without it reads through the descriptor, which is
// write-only here. A file system that cannot reserve lets the save go on; any other failure (no
// room first of all, an interrupt) fails it.
void reserve(const OwnedFd& fd, py::handle path, Py_ssize_t size) {
    if (size == 0) return;
    for (;;) {
        int result, error;
        {
            py::gil_scoped_release unlocked;
            result = ::fallocate(fd.number(), FALLOC_FL_KEEP_SIZE, 0, size);
            error = errno;
        }
        if (result == 0) return;
        if (error == EINTR) {
            if (PyErr_CheckSignals() != 0) throw py::error_already_set();
            continue;
        }
        if (error == EOPNOTSUPP || error == ENOTSUP || error == ENOSYS || error == EINVAL ||
            error == ENODEV || error == ESPIPE)
            return;
        raise_os_error(error, path);
    }
}

// Writes `data` into the regular file `fd` opened for writing at `path`, locked first. A file that
// has lost its last name by the time it is locked was replaced meanwhile: name_changed, when
// `may_look_again`.
Outcome write_regular(OwnedFd& fd, py::handle path, const py::bytes& data, bool may_look_again,
                      Py_ssize_t length = -1) {
    if (length < 0) length = py::len(data);
    lock(fd.get(), path);
    py::object status = os_fn("fstat")(fd.get());
    if (may_look_again && links_of(status) == 0) return Outcome::name_changed;
    py::object old_length = status.attr("st_size");
    reserve(fd, path, py::len(data));
    try {
        os_fn("lseek")(fd.get(), 0, SEEK_SET);
        write_all(fd.get(), data);
    } catch (...) {
        restore_length(fd.get(), old_length);
        throw;
    }
    os_fn("ftruncate")(fd.get(), length);
    os_fn("fsync")(fd.get());
    fd.close();
    return Outcome::saved;
}

// Writes `data` into the file `path` as an in-place write would, but without truncating first.
Outcome write_in_place(py::handle path, const py::bytes& data, bool may_look_again) {
    std::optional<OwnedFd> fd = open_for_writing(path, O_WRONLY | O_CREAT, py::handle());
    if (!fd) {
        if (may_look_again) return Outcome::name_changed;
        raise_os_error(EWOULDBLOCK, "under a lease, its name changing all the while", path);
    }
    if (!is_regular(os_fn("fstat")(fd->get()))) {
        // A device or a FIFO takes the text as a stream.
        os_fn("set_blocking")(fd->get(), true);
        write_all(fd->get(), data);
        fd->close();
        return Outcome::saved;
    }
    return write_regular(*fd, path, data, may_look_again);
}

// Whether `path` still names the file that lstat gave as `seen` (the mode too: a file made since
// can have the inode number of one removed).
bool still_names(py::handle path, py::handle seen) {
    try {
        py::object now = os_fn("lstat")(path);
        return host_attr("os.path", "samestat")(now, seen).cast<bool>() &&
               now.attr("st_mode").equal(seen.attr("st_mode"));
    } catch (py::error_already_set& e) {
        if (error_number(e) == 0) throw;
        return false;
    }
}

// Replaces the regular file `path` (lstat gave `seen`) by a new file of its attributes.
Outcome replace(py::handle path, py::handle seen, const py::bytes& data) {
    // The in-place write's own check: the file must open for writing. Links are not followed.
    std::optional<OwnedFd> old;
    try {
        old = open_for_writing(path, O_WRONLY | O_NOFOLLOW, seen);
    } catch (py::error_already_set& e) {
        // A link (ELOOP), nothing (ENOENT) or another file put there since the look: decide again.
        if (error_number(e) != 0 && !still_names(path, seen)) return Outcome::name_changed;
        throw;
    }
    if (!old) return Outcome::name_changed;
    py::object status = os_fn("fstat")(old->get());
    // A file that has no name left was replaced between the look and the open.
    if (!host_attr("os.path", "samestat")(status, seen).cast<bool>() || links_of(status) == 0)
        return Outcome::name_changed;
    if (links_of(status) != 1) return Outcome::in_place;

    py::object dir = dir_of(path);
    std::optional<NewFile> temp;
    try {
        temp.emplace(open_temp(dir, 0600));
    } catch (py::error_already_set& e) {
        if (error_number(e) == 0) throw;
        return Outcome::in_place;  // a directory that takes no new file
    }
    if (!carry_attributes(temp->fd(), old->get(), status)) return Outcome::in_place;
    try {
        temp->fill(data);
    } catch (py::error_already_set& e) {
        // No room for a second copy: the in-place way reserves what it needs of the old file.
        if (!is_error(e, {ENOSPC, EDQUOT})) throw;
        return Outcome::in_place;
    }
    try {
        os_fn("rename")(temp->path(), path);
    } catch (py::error_already_set& e) {
        // A name that cannot be replaced (a bind mount, a sticky directory).
        if (!is_error(e, {EPERM, EBUSY, EXDEV})) throw;
        return Outcome::in_place;
    }
    temp->published();
    sync_dir(dir);
    return Outcome::saved;
}

// Publishes the written file `temp` as the missing name `path`, never replacing a name:
// name_changed when one appeared meanwhile.
Outcome publish(NewFile& temp, py::handle path) {
    switch (rename_no_replace(temp.path(), path)) {
        case NoReplace::renamed:
            temp.published();
            return Outcome::saved;
        case NoReplace::target_exists:
            return Outcome::name_changed;
        case NoReplace::source_gone:
            raise_os_error(ENOENT, temp.path());
        case NoReplace::unsupported:
            break;
    }
    // A file system whose rename cannot refuse to replace: a hard link can.
    try {
        os_fn("link")(temp.path(), path);
    } catch (py::error_already_set& e) {
        if (e.matches(PyExc_FileExistsError)) return Outcome::name_changed;
        if (!is_error(e, {EPERM, ENOTSUP, EOPNOTSUPP, ENOSYS})) throw;
        return Outcome::no_links;
    }
    try {
        os_fn("unlink")(temp.path());
        temp.published();
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_OSError)) throw;  // the owner removes the name once more
    }
    return Outcome::saved;
}

// Creates the missing file `path` with `data`: name_changed, writing nothing, when the name
// exists.
Outcome create(py::handle path, const py::bytes& data) {
    py::object dir = dir_of(path);
    NewFile temp = open_temp(dir, 0666);
    temp.fill(data);
    Outcome outcome = publish(temp, path);
    if (outcome == Outcome::no_links) {
        // The name itself is created exclusively and written directly.
        NewFile file(py::reinterpret_borrow<py::object>(path));
        try {
            file.create(O_WRONLY, 0666);
        } catch (py::error_already_set& e) {
            if (e.matches(PyExc_FileExistsError)) return Outcome::name_changed;
            throw;
        }
        file.fill(data);
        file.published();
        outcome = Outcome::saved;
    }
    if (outcome == Outcome::saved) sync_dir(dir);
    return outcome;
}

py::bytes utf8(py::handle text) {
    return py::reinterpret_borrow<py::object>(text).attr("encode")("utf-8");
}

}  // namespace

void replace_file_utf8(py::handle path, py::handle text) {
    py::bytes data = utf8(text);
    // A name that keeps changing under the save is written in place in the end.
    for (int attempt = 0; attempt < 100; ++attempt) {
        Outcome outcome;
        py::object seen;
        try {
            seen = os_fn("lstat")(path);
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_FileNotFoundError)) throw;
        }
        if (!seen)
            outcome = create(path, data);
        else if (is_regular(seen))
            outcome = replace(path, seen, data);
        else
            outcome = Outcome::in_place;
        if (outcome == Outcome::in_place) outcome = write_in_place(path, data, true);
        if (outcome == Outcome::saved) return;
    }
    write_in_place(path, data, false);
}

void write_into_open_file(OwnedFd fd, py::handle path, const py::bytes& data, Py_ssize_t length) {
    write_regular(fd, path, data, false, length);
}

void remove_file(py::handle path) {
    os_fn("remove")(path);
    sync_directory_of(path);
}

void sync_directory_of(py::handle path) { sync_dir(dir_of(path)); }

}  // namespace orvo
