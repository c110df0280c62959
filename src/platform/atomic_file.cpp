#include "platform/atomic_file.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <cerrno>
#include <optional>
#include <string>

#include "platform/file_attributes.hpp"
#include "platform/host.hpp"
#include "platform/no_replace_rename.hpp"
#include "platform/os_calls.hpp"
#include "platform/owned_files.hpp"
#include "platform/pinned_file.hpp"
#include "platform/text_convert.hpp"

namespace orvo {

namespace {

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

// The identity of the file of the host's stat result `status`.
FileIdentity identity_of(py::handle status) {
    return {status.attr("st_dev").cast<dev_t>(), status.attr("st_ino").cast<ino_t>()};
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
void reserve(int fd, py::handle path, Py_ssize_t size) {
    if (size == 0) return;
    int result = retrying_on_eintr([&] { return ::fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, size); });
    int error = errno;
    if (result == 0 || error == EOPNOTSUPP || error == ENOTSUP || error == ENOSYS ||
        error == EINVAL || error == ENODEV || error == ESPIPE)
        return;
    raise_os_error(error, path);
}

// Writes `data` into the regular file `fd` opened for writing at `path` from its start: its new
// length reserved first, then written and cut to length. The data is padded with empty lines to
// the old length before it is cut to its own (a reading skips them, in a kit's CSV as in JSON), so
// that once written, and until it is cut, the file reads as the new text: never the new one
// followed by the rest of the old. A failed write gives the file back its old length, the new
// bytes written so far followed by the old tail.
void write_from_start(py::handle fd, py::handle path, const py::bytes& data) {
    py::object old_length = os_fn("fstat")(fd).attr("st_size");
    Py_ssize_t length = py::len(data), old = old_length.cast<Py_ssize_t>();
    py::bytes text = data;
    if (old > length)
        text = py::bytes(std::string(data) + std::string(std::size_t(old - length), '\n'));
    reserve(fd.cast<int>(), path, py::len(text));
    try {
        os_fn("lseek")(fd, 0, SEEK_SET);
        write_all(fd, text);
    } catch (...) {
        restore_length(fd, old_length);
        throw;
    }
    os_fn("ftruncate")(fd, length);
}

// Writes `data` into the regular file `fd` opened for writing at `path`, locked first out of
// `budget`; `saved` is the file written. A file that has lost its last name by the time it is
// locked was replaced or removed meanwhile: name_changed, nothing written.
Outcome write_regular(OwnedFd& fd, py::handle path, const py::bytes& data,
                      std::optional<SavedFile>& saved, const WaitBudget& budget) {
    lock_bounded(fd.get(), LOCK_EX, path, budget);
    py::object status = os_fn("fstat")(fd.get());
    if (links_of(status) == 0) return Outcome::name_changed;
    write_from_start(fd.get(), path, data);
    os_fn("fsync")(fd.get());
    struct stat entry;
    bool link = ::lstat(encoded_path(path).c_str(), &entry) == 0 && S_ISLNK(entry.st_mode);
    saved = SavedFile{identity_of(status), birth_of(fd.number()), link};
    fd.close();
    return Outcome::saved;
}

// Writes `data` into the file `path` as an in-place write would, but without truncating first.
Outcome write_in_place(py::handle path, const py::bytes& data, std::optional<SavedFile>& saved,
                       const WaitBudget& budget) {
    std::optional<OwnedFd> fd =
        open_without_blocking(path, O_WRONLY | O_CREAT, std::nullopt, budget);
    if (!fd) return Outcome::name_changed;
    py::object status = os_fn("fstat")(fd->get());
    if (!is_regular(status)) {
        // A device or a FIFO takes the text as a stream.
        os_fn("set_blocking")(fd->get(), true);
        write_all(fd->get(), data);
        fd->close();
        saved.reset();  // not a file that holds the text
        return Outcome::saved;
    }
    return write_regular(*fd, path, data, saved, budget);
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
Outcome replace(py::handle path, py::handle seen, const py::bytes& data,
                std::optional<SavedFile>& saved, const WaitBudget& budget) {
    // The in-place write's own check: the file must open for writing. Links are not followed.
    std::optional<OwnedFd> old;
    try {
        old = open_without_blocking(path, O_WRONLY | O_NOFOLLOW, identity_of(seen), budget);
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
    // Under the old file's shared lock, which an in-place write or a kit's checked change (each
    // under the exclusive lock) never shares: none of them is under way, and the name must still
    // be that file. Shared, as nothing of the old file is written: readings do not wait for it.
    // An exclusive lock held past the budget fails the save: its holder may be a change of this
    // package that stalled after its checks and will still act on the name.
    lock_bounded(old->get(), LOCK_SH, path, budget);
    if (!still_names(path, seen) || links_of(os_fn("fstat")(old->get())) != 1)
        return Outcome::name_changed;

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
    saved = SavedFile{temp->identity(), temp->birth(), false};
    sync_dir(dir);
    return Outcome::saved;
}

// Publishes the written file `temp` as the missing name `path`, never replacing a name:
// name_changed when one appeared meanwhile.
Outcome publish(NewFile& temp, py::handle path) {
    switch (rename_no_replace(temp.path(), path)) {
        case RenameOutcome::renamed:
            temp.published();
            return Outcome::saved;
        case RenameOutcome::target_exists:
            return Outcome::name_changed;
        case RenameOutcome::source_gone:
            raise_os_error(ENOENT, temp.path());
        case RenameOutcome::unsupported:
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
Outcome create(py::handle path, const py::bytes& data, std::optional<SavedFile>& saved) {
    py::object dir = dir_of(path);
    std::optional<NewFile> made;
    try {
        made.emplace(open_temp(dir, 0666));
    } catch (py::error_already_set& e) {
        // No such directory: named by the file to save, not by a temporary name.
        if (is_error(e, {ENOENT, ENOTDIR})) raise_os_error(error_number(e), path);
        throw;
    }
    NewFile& temp = *made;
    temp.fill(data);
    saved = SavedFile{temp.identity(), temp.birth(), false};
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
        saved = SavedFile{file.identity(), file.birth(), false};
        outcome = Outcome::saved;
    }
    if (outcome == Outcome::saved) sync_dir(dir);
    return outcome;
}

}  // namespace

std::optional<SavedFile> replace_file_utf8(py::handle path, py::handle text) {
    py::bytes data(strict_utf8(text));
    std::optional<SavedFile> saved;
    WaitBudget budget(lock_wait);  // every try's leases and locks together
    for (int attempt = 0; attempt < 100; ++attempt) {
        Outcome outcome;
        py::object seen;
        try {
            seen = os_fn("lstat")(path);
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_FileNotFoundError)) throw;
        }
        if (!seen)
            outcome = create(path, data, saved);
        else if (is_regular(seen))
            outcome = replace(path, seen, data, saved, budget);
        else
            outcome = Outcome::in_place;
        if (outcome == Outcome::in_place) outcome = write_in_place(path, data, saved, budget);
        if (outcome == Outcome::saved) return saved;
    }
    // A name that keeps changing under the save is written in place in the end.
    if (write_in_place(path, data, saved, budget) == Outcome::saved) return saved;
    raise_os_error(EAGAIN, "its name changing all the while", path);
}

void rewrite_locked(const OwnedFd& fd, py::handle path, py::handle text) {
    write_from_start(fd.get(), path, py::bytes(strict_utf8(text)));
}

void remove_file(py::handle path) {
    os_fn("remove")(path);
    sync_directory_of(path);
}

void sync_directory_of(py::handle path) { sync_dir(dir_of(path)); }

}  // namespace orvo
