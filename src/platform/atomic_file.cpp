#include "platform/atomic_file.hpp"

#include <atomic>
#include <string>

#include "platform/host.hpp"

namespace orvo {

namespace {

py::handle os_fn(const char* name) { return cached_attr("os", name); }

int create_flags() {
    int flags = 0;
    for (const char* name : {"O_WRONLY", "O_CREAT", "O_EXCL", "O_BINARY", "O_CLOEXEC"}) {
        py::object value = py::getattr(py::module_::import("os"), name, py::int_(0));
        flags |= value.cast<int>();
    }
    return flags;
}

// Opens a new temporary file beside `path`. Its name is short whatever the length of the
// target's, so that any name the file system takes can be replaced, and names the process and a
// counter (os.write lets other threads run). It is created exclusively: a name already taken,
// say a leftover of an earlier process of the same id or a file of another process that shares
// the directory, is skipped, never reused or removed.
py::object open_temp(py::handle path, py::object& temp_path) {
    static std::atomic<unsigned long> counter{0};
    static const int flags = create_flags();
    const int attempts = 100;
    py::object dir = cached_attr("os.path", "dirname")(path);
    py::str prefix = py::str(".orvo.") + py::str(os_fn("getpid")()) + py::str(".");
    for (int attempt = 1;; ++attempt) {
        py::str name = prefix + py::str(std::to_string(++counter) + ".tmp");
        temp_path = cached_attr("os.path", "join")(dir, name);
        try {
            return os_fn("open")(temp_path, flags, 0666);
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_FileExistsError) || attempt == attempts) throw;
        }
    }
}

void close_fd_quietly(py::handle fd) {
    try {
        os_fn("close")(fd);
    } catch (py::error_already_set&) {
    }
}

void remove_quietly(py::handle temp_path) {
    try {
        os_fn("unlink")(temp_path);
    } catch (py::error_already_set&) {
    }
}

}  // namespace

void replace_file_utf8(py::handle path, py::handle text) {
    py::bytes data = py::reinterpret_borrow<py::object>(text).attr("encode")("utf-8");
    py::object old_mode = py::none();
    try {
        old_mode = os_fn("stat")(path).attr("st_mode");
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_OSError)) throw;
    }

    py::object temp_path = py::none();
    py::object fd = open_temp(path, temp_path);
    try {
        try {
            // os.write may take less than it was given.
            py::object rest = data;
            while (py::len(rest) > 0) {
                Py_ssize_t written = os_fn("write")(fd, rest).cast<Py_ssize_t>();
                if (written <= 0) throw py::value_error("the file took no more data");
                rest = rest[py::slice(written, py::len(rest), 1)];
            }
            os_fn("fsync")(fd);
        } catch (...) {
            close_fd_quietly(fd);
            throw;
        }
        os_fn("close")(fd);
        if (!old_mode.is_none()) os_fn("chmod")(temp_path, old_mode.attr("__and__")(07777));
        os_fn("replace")(temp_path, path);
    } catch (...) {
        remove_quietly(temp_path);
        throw;
    }
}

}  // namespace orvo
