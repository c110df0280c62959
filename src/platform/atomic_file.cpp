#include "platform/atomic_file.hpp"

#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <random>
#include <string>

#include "platform/host.hpp"

namespace orvo {

namespace {

py::handle os_fn(const char* name) { return cached_attr("os", name); }

int os_flags(std::initializer_list<const char*> names) {
    int flags = 0;
    for (const char* name : names) {
        py::object value = py::getattr(py::module_::import("os"), name, py::int_(0));
        flags |= value.cast<int>();
    }
    return flags;
}

// A name for a temporary file that no earlier or other process is likely to hold: the process id
// and 64 random bits. Short whatever the target's name, so that a file of the longest name the
// file system takes can still be written.
py::str temp_name() {
    static std::mt19937_64 bits{(std::uint64_t(std::random_device{}()) << 32) ^
                                std::random_device{}()};
    char hex[17];
    std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(bits()));
    return py::str(".orvo.") + py::str(os_fn("getpid")()) +
           py::str(std::string(".") + hex + ".tmp");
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

// Opens the new file `path` for writing; FileExistsError when the name is taken.
py::object open_new(py::handle path) {
    static const int flags = os_flags({"O_WRONLY", "O_CREAT", "O_EXCL", "O_BINARY", "O_CLOEXEC"});
    return os_fn("open")(path, flags, 0666);
}

// Creates a temporary file in `dir`, exclusively: a name already taken is skipped, never reused
// or removed.
py::object open_temp(py::handle dir, py::object& temp_path) {
    for (int attempt = 1;; ++attempt) {
        temp_path = cached_attr("os.path", "join")(dir, temp_name());
        try {
            return open_new(temp_path);
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_FileExistsError) || attempt == 100) throw;
        }
    }
}

// Writes all of `data` to `fd`, then flushes it to the disk when `sync` (not for a device or a
// FIFO, which have no disk copy). os.write may take less than given.
void write_all(py::handle fd, const py::bytes& data, bool sync = true) {
    py::object rest = data;
    while (py::len(rest) > 0) {
        Py_ssize_t written = os_fn("write")(fd, rest).cast<Py_ssize_t>();
        if (written <= 0) throw py::value_error("the file took no more data");
        rest = rest[py::slice(written, py::len(rest), 1)];
    }
    if (sync) os_fn("fsync")(fd);
}

// Gives the open file `fd` the owner, group and permission bits of `old` (an os.stat_result).
// Owner and group are set where the process may (its own group is kept otherwise); they go
// first, since a change of owner can clear the set-id bits.
void take_attributes(py::handle fd, py::handle old) {
    static const bool has_fchown = py::hasattr(py::module_::import("os"), "fchown");
    py::object uid = old.attr("st_uid"), gid = old.attr("st_gid");
    py::object now = os_fn("fstat")(fd);
    if (has_fchown && (uid.not_equal(now.attr("st_uid")) || gid.not_equal(now.attr("st_gid")))) {
        try {
            os_fn("fchown")(fd, uid, gid);
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_OSError)) throw;
            try {
                os_fn("fchown")(fd, -1, gid);
            } catch (py::error_already_set& again) {
                if (!again.matches(PyExc_OSError)) throw;
            }
        }
    }
    os_fn("chmod")(fd, old.attr("st_mode").attr("__and__")(07777));
}

// Writes `data` to the new file `path`, open as `fd`, gives it the attributes of `old` (an
// os.stat_result, or none for a new file's defaults) and closes it; removes it on failure.
void fill_new_file(py::handle path, py::handle fd, const py::bytes& data, py::handle old) {
    try {
        write_all(fd, data);
        if (!old.is_none()) take_attributes(fd, old);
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

// Writes `data` to a new temporary file in `dir` with the attributes of `old` and returns its
// path; leaves nothing behind on failure.
py::object write_temp(py::handle dir, const py::bytes& data, py::handle old) {
    py::object temp_path = py::none();
    py::object fd = open_temp(dir, temp_path);
    fill_new_file(temp_path, fd, data, old);
    return temp_path;
}

py::bytes utf8(py::handle text) {
    return py::reinterpret_borrow<py::object>(text).attr("encode")("utf-8");
}

py::object dir_of(py::handle path) { return cached_attr("os.path", "dirname")(path); }

bool same_file(py::handle a, py::handle b) {
    return py::reinterpret_borrow<py::object>(a.attr("st_dev")).equal(b.attr("st_dev")) &&
           py::reinterpret_borrow<py::object>(a.attr("st_ino")).equal(b.attr("st_ino"));
}

// Puts `data` in the place of the file `path`, which `fd` holds open for writing (none: there is
// no such file yet).
void put_in_place_of(py::handle path, py::handle fd, const py::bytes& data) {
    py::object old = fd.is_none() ? py::none() : os_fn("fstat")(fd);
    if (!old.is_none() && !cached_attr("stat", "S_ISREG")(old.attr("st_mode")).cast<bool>()) {
        // A device or a FIFO is written into, as an in-place write would, never replaced.
        os_fn("set_blocking")(fd, true);
        write_all(fd, data, false);
        return;
    }
    // The file a link names is the one replaced, as the open above wrote it.
    py::object target = py::reinterpret_borrow<py::object>(path);
    if (cached_attr("os.path", "islink")(target).cast<bool>()) {
        target = cached_attr("os.path", "realpath")(target);
        if (!old.is_none() && !same_file(old, os_fn("stat")(target)))
            throw py::value_error("the link changed while the file was saved");
    }
    py::object temp_path;
    try {
        temp_path = write_temp(dir_of(target), data, old);
    } catch (py::error_already_set& e) {
        // A directory that takes no new file, around a file that may be written: in place.
        if (old.is_none() || !e.matches(PyExc_PermissionError)) throw;
        os_fn("ftruncate")(fd, 0);
        write_all(fd, data);
        return;
    }
    try {
        os_fn("replace")(temp_path, target);
    } catch (...) {
        remove_quietly(temp_path);
        throw;
    }
}

}  // namespace

void replace_file_utf8(py::handle path, py::handle text) {
    py::bytes data = utf8(text);
    // The in-place write's own check, following links as it would: an existing file must open
    // for writing (a FIFO without a reader fails rather than blocks). A missing one is created.
    static const int check_flags = os_flags({"O_WRONLY", "O_NONBLOCK", "O_BINARY", "O_CLOEXEC"});
    py::object fd = py::none();
    try {
        fd = os_fn("open")(path, check_flags);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_FileNotFoundError)) throw;
    }
    try {
        put_in_place_of(path, fd, data);
    } catch (...) {
        if (!fd.is_none()) close_quietly(fd);
        throw;
    }
    if (!fd.is_none()) os_fn("close")(fd);
}

bool create_file_utf8(py::handle path, py::handle text) {
    py::bytes data = utf8(text);
    py::object temp_path = write_temp(dir_of(path), data, py::none());
    // A hard link is made whole and only where no name exists: the claim and the publication are
    // one step, also against other processes.
    try {
        os_fn("link")(temp_path, path);
        remove_quietly(temp_path);
        return true;
    } catch (py::error_already_set& e) {
        remove_quietly(temp_path);
        if (e.matches(PyExc_FileExistsError)) return false;
        if (!e.matches(PyExc_OSError)) throw;
    }

    // A file system without hard links: the name is claimed by an exclusive creation and written
    // in place.
    py::object fd;
    try {
        fd = open_new(path);
    } catch (py::error_already_set& e) {
        if (e.matches(PyExc_FileExistsError)) return false;
        throw;
    }
    fill_new_file(path, fd, data, py::none());
    return true;
}

}  // namespace orvo
