#include "platform/atomic_file.hpp"

#include <pybind11/gil_safe_call_once.h>

#include <atomic>
#include <string>

namespace orvo {

namespace {

struct OsFunctions {
    py::object open, write, fsync, close, replace, unlink, stat, chmod, getpid;
    py::object dirname, basename, join;
    py::object file_exists_error;
    int create_flags;
};

const OsFunctions& os_functions() {
    static py::gil_safe_call_once_and_store<OsFunctions> store;
    return store
        .call_once_and_store_result([] {
            py::module_ os = py::module_::import("os");
            py::object path = os.attr("path");
            int flags = os.attr("O_WRONLY").cast<int>() | os.attr("O_CREAT").cast<int>() |
                        os.attr("O_EXCL").cast<int>();
            for (const char* extra : {"O_BINARY", "O_CLOEXEC"})
                if (py::hasattr(os, extra)) flags |= os.attr(extra).cast<int>();
            return OsFunctions{os.attr("open"),
                               os.attr("write"),
                               os.attr("fsync"),
                               os.attr("close"),
                               os.attr("replace"),
                               os.attr("unlink"),
                               os.attr("stat"),
                               os.attr("chmod"),
                               os.attr("getpid"),
                               path.attr("dirname"),
                               path.attr("basename"),
                               path.attr("join"),
                               py::module_::import("builtins").attr("FileExistsError"),
                               flags};
        })
        .get_stored();
}

// Opens a new temporary file beside `path`, named by the process and a counter (os.write lets
// other threads run); a leftover of an earlier process of the same id is removed first.
py::object open_temp(const OsFunctions& os, py::handle path, py::object& temp_path) {
    static std::atomic<unsigned long> counter{0};
    py::str name = py::str(".") + py::str(os.basename(path)) + py::str(".") + py::str(os.getpid()) +
                   py::str("." + std::to_string(++counter) + ".tmp");
    temp_path = os.join(os.dirname(path), name);
    try {
        return os.open(temp_path, os.create_flags, 0666);
    } catch (py::error_already_set& e) {
        if (!e.matches(os.file_exists_error)) throw;
    }
    os.unlink(temp_path);
    return os.open(temp_path, os.create_flags, 0666);
}

void remove_quietly(const OsFunctions& os, py::handle temp_path) {
    try {
        os.unlink(temp_path);
    } catch (py::error_already_set&) {
    }
}

}  // namespace

void replace_file_utf8(py::handle path, py::handle text) {
    const OsFunctions& os = os_functions();
    py::bytes data = py::reinterpret_borrow<py::object>(text).attr("encode")("utf-8");
    py::object old_mode = py::none();
    try {
        old_mode = os.stat(path).attr("st_mode");
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_OSError)) throw;
    }

    py::object temp_path = py::none();
    py::object fd = open_temp(os, path, temp_path);
    try {
        try {
            // os.write may take less than it was given.
            py::object rest = data;
            while (py::len(rest) > 0) {
                Py_ssize_t written = os.write(fd, rest).cast<Py_ssize_t>();
                if (written <= 0) throw py::value_error("the file took no more data");
                rest = rest[py::slice(written, py::len(rest), 1)];
            }
            os.fsync(fd);
        } catch (...) {
            try {
                os.close(fd);
            } catch (py::error_already_set&) {
            }
            throw;
        }
        os.close(fd);
        if (!old_mode.is_none()) os.chmod(temp_path, old_mode.attr("__and__")(07777));
        os.replace(temp_path, path);
    } catch (...) {
        remove_quietly(os, temp_path);
        throw;
    }
}

}  // namespace orvo
