#include "platform/atomic_file.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <cerrno>
#include <fstream>
#include <initializer_list>
#include <string>

#include "platform/host.hpp"

namespace orvo {

namespace {

// The host's os functions, looked up at each call like every host function here.
py::object os_fn(const char* name) { return host_attr("os", name); }

// The errno of a host OSError, 0 for any other error.
int error_number(py::error_already_set& e) {
    if (!e.matches(PyExc_OSError)) return 0;
    py::object number = e.value().attr("errno");
    return number.is_none() ? 0 : number.cast<int>();
}

bool is_error(py::error_already_set& e, std::initializer_list<int> numbers) {
    int number = error_number(e);
    for (int n : numbers)
        if (n == number) return true;
    return false;
}

void close_quietly(py::handle fd) {
    try {
        os_fn("close")(fd);
    } catch (py::error_already_set&) {
    }
}

void remove_quietly(py::handle path) {
    try {
        os_fn("unlink")(path);
    } catch (py::error_already_set&) {
    }
}

long mode_of(py::handle status) { return status.attr("st_mode").cast<long>(); }

py::object dir_of(py::handle path) { return host_attr("os.path", "dirname")(path); }

// Makes a directory entry change durable. A directory this process may not read, or a file
// system that cannot sync one, is left as it is.
void sync_dir(py::handle dir) {
    py::object name = py::len(dir) == 0 ? py::str(".") : py::reinterpret_borrow<py::object>(dir);
    py::object fd;
    try {
        fd = os_fn("open")(name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    } catch (py::error_already_set& e) {
        if (is_error(e, {EACCES, EPERM})) return;
        throw;
    }
    try {
        os_fn("fsync")(fd);
    } catch (py::error_already_set& e) {
        close_quietly(fd);
        if (is_error(e, {EINVAL, EROFS})) return;
        throw;
    }
    os_fn("close")(fd);
}

// Writes all of `data` to `fd` from its current position; os.write may take less than given.
void write_all(py::handle fd, const py::bytes& data) {
    py::object rest = data;
    while (py::len(rest) > 0) {
        Py_ssize_t written = os_fn("write")(fd, rest).cast<Py_ssize_t>();
        if (written <= 0) throw py::value_error("the file took no more data");
        rest = rest[py::slice(written, py::len(rest), 1)];
    }
}

// The process's umask, read without changing it (another thread may be creating a file).
long current_umask() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("Umask:", 0) == 0) return std::stol(line.substr(6), nullptr, 8);
    long mask = os_fn("umask")(0).cast<long>();
    os_fn("umask")(mask);
    return mask;
}

// A new private (0600) file in `dir`, created exclusively under a random name: {fd, path}.
// Made here rather than by tempfile.mkstemp, which opens by an absolute path: a process working
// below a directory it may not search saves by relative paths.
py::tuple open_temp(py::handle dir) {
    for (int attempt = 1;; ++attempt) {
        py::str name = py::str(".orvo.") + py::str(os_fn("urandom")(8).attr("hex")()) +
                       py::str(".tmp");
        py::object path = host_attr("os.path", "join")(dir, name);
        try {
            return py::make_tuple(
                os_fn("open")(path, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600), path);
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_FileExistsError) || attempt == 100) throw;
        }
    }
}

// Closes and removes the temporary file {fd, path}, as far as it can.
void discard_temp(const py::tuple& temp) {
    close_quietly(temp[0]);
    remove_quietly(temp[1]);
}

// Writes `data` to the new file `path`, open as `fd`, syncs and closes it; on failure the file
// is closed and removed.
void fill_new_file(py::handle path, py::handle fd, const py::bytes& data) {
    try {
        write_all(fd, data);
        os_fn("fsync")(fd);
    } catch (...) {
        close_quietly(fd);
        remove_quietly(path);
        throw;
    }
    try {
        os_fn("close")(fd);
    } catch (...) {
        remove_quietly(path);
        throw;
    }
}

enum class Outcome { saved, name_changed, in_place };

// Names of the extended attributes of the open file `fd`; none where the file system has none.
py::list xattr_names(py::handle fd) {
    try {
        return os_fn("listxattr")(fd);
    } catch (py::error_already_set& e) {
        if (is_error(e, {ENOTSUP, EOPNOTSUPP})) return py::list();
        throw;
    }
}

const char* const access_acl = "system.posix_acl_access";

// Gives the temporary file `temp` the owner, group, extended attributes and mode of the open file
// `old` (status `status`), before it holds any content, so that writing it later clears what an
// in-place write would clear. False when any of them cannot be given.
bool take_attributes(py::handle temp, py::handle old, py::handle status) {
    try {
        py::object uid = status.attr("st_uid"), gid = status.attr("st_gid");
        py::object now = os_fn("fstat")(temp);
        if (uid.not_equal(py::object(now.attr("st_uid"))) ||
            gid.not_equal(py::object(now.attr("st_gid"))))
            os_fn("fchown")(temp, uid, gid);
        py::list names = xattr_names(old);
        for (py::handle name : names)
            os_fn("setxattr")(temp, name, os_fn("getxattr")(old, name));
        // An access ACL inherited from the directory would grant what the old file did not.
        if (!names.contains(access_acl) && xattr_names(temp).contains(access_acl))
            os_fn("removexattr")(temp, access_acl);
        long mode = mode_of(status) & 07777;
        os_fn("fchmod")(temp, mode);
        // A set-group-id bit is dropped silently for a group this process is not in.
        return (mode_of(os_fn("fstat")(temp)) & 07777) == mode;
    } catch (py::error_already_set& e) {
        if (error_number(e) != 0) return false;
        throw;
    }
}

// Puts a new file with the attributes of `status` in place of `path`, whose file `fd` holds
// open: false, leaving `path` as it was, when the new file cannot take them, the directory takes
// no new file or the name cannot be renamed over.
bool replace_by_temp(py::handle path, py::handle fd, py::handle status, const py::bytes& data) {
    py::object dir = dir_of(path);
    py::tuple temp;
    try {
        temp = open_temp(dir);
    } catch (py::error_already_set& e) {
        if (error_number(e) == 0) throw;
        return false;
    }
    if (!take_attributes(temp[0], fd, status)) {
        discard_temp(temp);
        return false;
    }
    fill_new_file(temp[1], temp[0], data);
    try {
        os_fn("rename")(temp[1], path);
    } catch (py::error_already_set& e) {
        remove_quietly(temp[1]);
        // A name that cannot be replaced (a bind mount, a sticky directory).
        if (!is_error(e, {EPERM, EBUSY, EXDEV})) throw;
        return false;
    }
    sync_dir(dir);
    return true;
}

// Replaces the regular file `path` (lstat gave `seen`) by a new file of its attributes.
Outcome replace(py::handle path, py::handle seen, const py::bytes& data) {
    // The in-place write's own check: the file must open for writing. Links are not followed.
    py::object fd;
    try {
        fd = os_fn("open")(path, O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    } catch (py::error_already_set& e) {
        if (is_error(e, {ENOENT, ELOOP})) return Outcome::name_changed;
        throw;
    }
    try {
        py::object status = os_fn("fstat")(fd);
        Outcome outcome = Outcome::name_changed;
        if (host_attr("os.path", "samestat")(status, seen).cast<bool>())
            outcome = status.attr("st_nlink").cast<long>() == 1 &&
                              replace_by_temp(path, fd, status, data)
                          ? Outcome::saved
                          : Outcome::in_place;
        os_fn("close")(fd);
        return outcome;
    } catch (...) {
        close_quietly(fd);
        throw;
    }
}

// Reserves `size` bytes for the regular file `fd` (status `status`); a file system without room
// fails the save, one that cannot reserve lets it go on. The file's length is restored on failure.
void reserve(py::handle fd, py::handle status, Py_ssize_t size) {
    if (size == 0) return;
    try {
        os_fn("posix_fallocate")(fd, 0, size);
    } catch (py::error_already_set& e) {
        if (!is_error(e, {ENOSPC, EDQUOT, EFBIG})) return;
        py::object length = status.attr("st_size");
        if (length.not_equal(py::object(os_fn("fstat")(fd).attr("st_size"))))
            os_fn("ftruncate")(fd, length);
        throw;
    }
}

// Writes `data` into the file `path` as an in-place write would, but without truncating first.
void write_in_place(py::handle path, const py::bytes& data) {
    // A FIFO without a reader fails rather than blocks.
    py::object fd = os_fn("open")(path, O_WRONLY | O_CREAT | O_NONBLOCK | O_CLOEXEC, 0666);
    try {
        py::object status = os_fn("fstat")(fd);
        if (!S_ISREG(mode_of(status))) {
            // A device or a FIFO takes the text as a stream.
            os_fn("set_blocking")(fd, true);
            write_all(fd, data);
        } else {
            // The host's flock lets other threads run while it waits. A file system without
            // locks is written unlocked, as a plain in-place write would be.
            try {
                host_attr("fcntl", "flock")(fd, LOCK_EX);
            } catch (py::error_already_set& e) {
                if (!is_error(e, {ENOLCK, ENOTSUP, EOPNOTSUPP, EINVAL})) throw;
            }
            reserve(fd, status, py::len(data));
            os_fn("lseek")(fd, 0, SEEK_SET);
            write_all(fd, data);
            os_fn("ftruncate")(fd, py::len(data));
            os_fn("fsync")(fd);
        }
    } catch (...) {
        close_quietly(fd);
        throw;
    }
    os_fn("close")(fd);
}

// Creates the missing file `path` with `data`: false, writing nothing, when the name exists.
bool create(py::handle path, const py::bytes& data) {
    py::object dir = dir_of(path);
    py::tuple temp = open_temp(dir);
    try {
        // The mode an in-place write would create the file with.
        os_fn("fchmod")(temp[0], 0666 & ~current_umask());
    } catch (...) {
        discard_temp(temp);
        throw;
    }
    fill_new_file(temp[1], temp[0], data);
    try {
        os_fn("link")(temp[1], path);
        remove_quietly(temp[1]);
    } catch (py::error_already_set& e) {
        remove_quietly(temp[1]);
        if (e.matches(PyExc_FileExistsError)) return false;
        if (!is_error(e, {EPERM, ENOTSUP, EOPNOTSUPP})) throw;

        // A file system without hard links: the name is claimed by an exclusive creation.
        py::object fd;
        try {
            fd = os_fn("open")(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        } catch (py::error_already_set& taken) {
            if (taken.matches(PyExc_FileExistsError)) return false;
            throw;
        }
        fill_new_file(path, fd, data);
    }
    sync_dir(dir);
    return true;
}

py::bytes utf8(py::handle text) {
    return py::reinterpret_borrow<py::object>(text).attr("encode")("utf-8");
}

}  // namespace

void replace_file_utf8(py::handle path, py::handle text) {
    py::bytes data = utf8(text);
    // A name that keeps changing under the save is written in place in the end.
    for (int attempt = 0; attempt < 100; ++attempt) {
        py::object seen;
        try {
            seen = os_fn("lstat")(path);
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_FileNotFoundError)) throw;
            if (create(path, data)) return;
            continue;
        }
        if (!S_ISREG(mode_of(seen))) break;
        Outcome outcome = replace(path, seen, data);
        if (outcome == Outcome::saved) return;
        if (outcome == Outcome::in_place) break;
    }
    write_in_place(path, data);
}

bool create_file_utf8(py::handle path, py::handle text) { return create(path, utf8(text)); }

void remove_file(py::handle path) {
    os_fn("remove")(path);
    sync_dir(dir_of(path));
}

}  // namespace orvo
