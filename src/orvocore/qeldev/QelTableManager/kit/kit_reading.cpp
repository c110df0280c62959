#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>

#include <cerrno>
#include <optional>
#include <string>

#include "kit/kit.hpp"
#include "platform/arguments.hpp"
#include "platform/guard.hpp"
#include "platform/host.hpp"
#include "platform/host_io.hpp"
#include "platform/os_calls.hpp"
#include "platform/owned_files.hpp"
#include "platform/pinned_file.hpp"
#include "platform/result.hpp"
#include "platform/text_format.hpp"

namespace orvo::tables {

namespace {

// Value cell n of a row (the key is cell 0); a missing one fails the file.
PyObject* value_cell(PyObject* row, Py_ssize_t n) {
    if (n >= PyList_GET_SIZE(row)) throw py::index_error("list index out of range");
    return PyList_GET_ITEM(row, n);
}

py::list two_floats(PyObject* row) {
    py::list pair(2);
    pair[0] = as_float(value_cell(row, 1));
    pair[1] = as_float(value_cell(row, 2));
    return pair;
}

bool is_key(PyObject* key, const char* name) {
    return PyUnicode_CompareWithASCIIString(key, name) == 0;
}

bool within(PyObject* key, py::handle name) {
    int found = PyUnicode_Contains(name.ptr(), key);
    if (found < 0) throw py::error_already_set();
    return found == 1;
}

// The kit name of a custom kit read from `path` under the name row's `name`. A file whose name
// gives another kit ending in a valid stamp was moved by a rename not yet finished: it is the kit
// its file name gives, whatever the name row says.
py::object unfinished_rename(py::handle path, py::object name) {
    // The listing's paths are texts ending in "/LUMO_<kit>.csv" (or without a directory).
    if (!PyUnicode_Check(path.ptr())) return name;
    Py_ssize_t length = PyUnicode_GET_LENGTH(path.ptr());
    Py_ssize_t slash = PyUnicode_FindChar(path.ptr(), '/', 0, length, -1);
    if (slash == -2) throw py::error_already_set();
    py::object file_kit = py::reinterpret_steal<py::object>(
        PyUnicode_Substring(path.ptr(), slash + 1 + 5, length - 4));
    if (!file_kit) throw py::error_already_set();
    if (file_kit.equal(name)) return name;
    py::object stamp = file_kit.attr("rpartition")("_")[py::int_(2)];
    if (py::len(stamp) == py::len(file_kit) || !LumoManager::checkLumoTimeFormat(stamp))
        return name;
    return file_kit;
}

// Opens the listed kit file `path` for reading without blocking (a FIFO included); nothing when
// it is gone (renamed or removed since it was listed, even should renames have given the name
// back meanwhile). A link to nothing (a dangling link) fails.
std::optional<OwnedFd> open_listed(py::handle path) {
    try {
        return open_without_blocking(path, O_RDONLY, std::nullopt);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_FileNotFoundError) || truthy(host_attr("os.path", "islink")(path)))
            throw;
        return std::nullopt;
    }
}

// The change time of the directory `dir`, when it can be looked at.
std::optional<timespec> change_time(const std::string& dir) {
    struct stat status;
    if (::stat(dir.empty() ? "." : dir.c_str(), &status) != 0) return std::nullopt;
    return status.st_ctim;
}

bool same_time(const timespec& a, const timespec& b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// Whether the change time `changed` is older than `now` by more than the file system's clock
// tick, so that any later change of the directory gives it another one.
bool older_than_a_tick(const timespec& changed, const timespec& now) {
    constexpr long long tick_ns = 50'000'000;
    long long age = (now.tv_sec - changed.tv_sec) * 1'000'000'000LL + now.tv_nsec - changed.tv_nsec;
    return age > tick_ns;
}

}  // namespace

bool LumoManager::list_kit_files(const std::string& dir, py::list& paths, py::handle previous) {
    std::optional<timespec> before = change_time(dir);
    timespec now;
    ::clock_gettime(CLOCK_REALTIME, &now);
    paths = getLumoTablePath();
    std::optional<timespec> after = change_time(dir);
    if (!before || !after) return true;  // no directory, or none to look at: nothing to tell
    return same_time(*before, *after) && (older_than_a_tick(*before, now) || paths.equal(previous));
}

// One kit file being read.
struct KitFile {
    py::dict record;
    py::object name = py::str("");
    bool dropped = false;
};

py::list LumoManager::getLumoTablePath() {
    if (!default_dir_) raise_no_attribute("LumoTableManager", "_LumoTableManager__defaultDir");
    py::object pattern =
        host_attr("os.path", "join")(host_attr("glob", "escape")(*default_dir_), "LUMO_*.csv");
    py::list paths = host_attr("glob", "glob")(pattern);
    paths.attr("sort")();
    return paths;
}

void LumoManager::read_rows(py::handle stream, py::handle path, KitFile& kit) {
    py::handle steering_h = interned("STEERING_H"), steering_v = interned("STEERING_V");
    py::handle offset_tx = interned("OFFSET_TX"), offset_rx = interned("OFFSET_RX");
    for (auto item : host_attr("csv", "reader")(stream)) {
        PyObject* row = item.ptr();
        if (!PyList_Check(row)) throw py::type_error("a CSV row is not a list");
        Py_ssize_t cells = PyList_GET_SIZE(row);
        if (cells == 0) continue;
        PyObject* key = PyList_GET_ITEM(row, 0);
        py::object key_obj = py::reinterpret_borrow<py::object>(key);
        if (is_key(key, "LUMO_NAME")) {
            kit.name = py::reinterpret_borrow<py::object>(value_cell(row, 1));
        } else if (is_key(key, "DEV_TYPE")) {
            py::object dev = as_int(value_cell(row, 1));
            int supported = PySequence_Contains(support_devs_.ptr(), dev.ptr());
            if (supported < 0) throw py::error_already_set();
            if (supported == 0) {
                logger_.warning("Skip %s, due to dev type(%d) not match", path, dev);
                kit.dropped = true;
                break;
            }
            if (PyDict_SetItem(kit.record.ptr(), key, dev.ptr()) < 0) {
                PyErr_Clear();
                logger_.error("%s not support %s: %d, skip this file", kit.name, key_obj, dev);
                kit.dropped = true;
                break;
            }
        } else if (is_key(key, "TYPE")) {
            py::object type = as_int(value_cell(row, 1));
            if (type > py::int_(1)) {
                logger_.error("Unknown custom type: %d", type);
                kit.dropped = true;
                break;
            }
            kit.record[key_obj] = type;
        } else if (is_key(key, "SPACING")) {
            kit.record[key_obj] = two_floats(row);
        } else if (within(key, steering_h) || within(key, steering_v)) {
            kit.record[key_obj] = two_floats(row);
        } else if (within(key, offset_tx) || within(key, offset_rx)) {
            // One value per channel, or the flat offsets of every polarisation that saving
            // writes for a device with more than one.
            py::int_ count(cells - 1);
            if (count.not_equal(total_ch_) && count.not_equal(offset_count_)) {
                logger_.error("%s: number of channel:%d not equal to %s", key_obj, cells - 1,
                              total_ch_);
                kit.dropped = true;
                break;
            }
            py::list offsets(cells - 1);
            for (Py_ssize_t n = 1; n < cells; ++n) offsets[n - 1] = as_int(PyList_GET_ITEM(row, n));
            kit.record[key_obj] = offsets;
        }
    }
    // Only a file read to its end or dropped by a rule gets here, not a failed one.
    if (py::len(kit.name) == 0) {
        logger_.error("Skip %s due to unknown file", path);
        kit.dropped = true;
    }
}

bool LumoManager::read_kit_file(py::handle path, py::dict& read) {
    read[path] = py::none();
    KitFile kit;
    FileIdentity identity;
    bool gone = false;
    guarded(
        [&] {
            std::optional<OwnedFd> fd = open_listed(path);
            gone = !fd;
            if (gone) return;
            struct stat status;
            if (::fstat(fd->number(), &status) != 0) raise_os_error(errno, path);
            if (!S_ISREG(status.st_mode)) {
                logger_.error("Skip %s due to unknown file", path);
                kit.dropped = true;
                return;
            }
            // Never while another process writes it in place (a save, a rename's rewrite): a
            // file written meanwhile is looked at again, and one that lost its last name has
            // moved on.
            if (::flock(fd->number(), LOCK_SH | LOCK_NB) != 0 &&
                lock_bounded(fd->get(), LOCK_SH, "save", path) &&
                ::fstat(fd->number(), &status) != 0)
                raise_os_error(errno, path);
            gone = status.st_nlink == 0;
            if (gone) return;
            identity = {status.st_dev, status.st_ino};
            ClosingStream file;
            file.stream = cached_attr("builtins", "open")(
                fd->get(), "r", py::arg("encoding") = "utf-8", py::arg("newline") = "",
                py::arg("closefd") = false);
            read_rows(file.stream, path, kit);
        },
        [&] {
            logger_.exception(py::str("exception"));
            kit.dropped = true;
        });
    // A file that moved on (another process renamed or removed it) is read again should a later
    // listing show its name again: another file saved there, or renames that gave it back.
    auto moved_on = [&] {
        if (PyDict_DelItem(read.ptr(), path.ptr()) < 0) throw py::error_already_set();
        return true;
    };
    if (gone) {
        logger_.debug("%s was renamed or removed meanwhile", path);
        return moved_on();
    }
    if (kit.dropped) return false;

    py::object type = kit.record.attr("get")("TYPE");
    bool custom = PyLong_Check(type.ptr()) && type.equal(py::int_(1));
    if (custom) kit.name = unfinished_rename(path, kit.name);
    table_[kit.name] = kit.record;
    remember_file(kit.name, path, identity);
    read[path] = kit.name;
    logger_.info("Parsing (%s)%s done", kit.name, path);
    if (!custom) return false;
    std::optional<KitRename> renamed = check_custom_name(kit.name, kit.record);
    if (!renamed) return false;
    switch (renamed->state) {
        case KitRename::renamed:
            read[path] = py::none();
            read[renamed->path] = renamed->name;  // its new file is read already
            return false;
        case KitRename::moved_away:
            return moved_on();
        default:
            return false;
    }
}

void LumoManager::drop_unlisted(py::dict& read, py::handle paths) {
    py::set listed = py::reinterpret_steal<py::set>(PySet_New(paths.ptr()));
    if (!listed) throw py::error_already_set();
    // A kit stays while any listed file gives its name.
    py::set kept;
    py::list unlisted;
    for (auto item : read) {
        bool is_listed = listed.contains(item.first);
        if (is_listed && !item.second.is_none()) kept.add(item.second);
        if (!is_listed) unlisted.append(item.first);
    }
    for (auto path : unlisted) {
        py::object name = read[path];
        PyDict_DelItem(read.ptr(), path.ptr());
        if (name.is_none() || kept.contains(name)) continue;
        if (PyDict_DelItem(table_.ptr(), name.ptr()) < 0) PyErr_Clear();
        forget_file(name);
    }
}

py::object LumoManager::parse() {
    if (truthy(web_mode_)) return make_ret();
    std::string dir = encoded_path(*default_dir_);
    py::list paths;
    bool whole = list_kit_files(dir, paths, py::none());
    if (paths.empty()) {
        py::str msg = join_texts(
            {py::str("'"), py::object(*default_dir_), py::str("' does not exist any Lumo table")});
        py::object ret = make_ret(ret_code("ERROR_BF_NO_LUMO"), msg);
        logger_.error(msg);
        return ret;
    }
    table_ = py::dict();
    files_ = py::dict();

    // The table ends as the snapshot of one whole listing. Another process may rename or remove
    // a listed file before this one reads or renames it, or while the directory is listed: then
    // it is listed again, the kits whose files it no longer lists are dropped and the files not
    // yet read are read, a bounded number of times.
    constexpr int max_listings = 10;
    py::dict read;
    for (int listing = 1;; ++listing) {
        bool moved_on = false;
        for (auto path : py::tuple(paths)) {
            if (read.contains(path)) continue;
            moved_on = read_kit_file(path, read) || moved_on;
        }
        if ((whole && !moved_on) || listing == max_listings) break;
        py::list previous = paths;
        whole = list_kit_files(dir, paths, previous);
        drop_unlisted(read, paths);
    }

    if (table_.empty()) {
        const char* msg = "No available Lumo table here";
        py::object ret = make_ret("ERROR_BF_NO_LUMO", msg);
        logger_.error(py::str(msg));
        return ret;
    }
    return make_ret();
}

py::object LumoManager::getLumoList(py::object force_refresh, py::object callback) {
    if (truthy(callback)) {
        py::object ret = callback(devtype_, total_ch_, support_devs_);
        if (!is_ok(ret)) return ret;
        py::object data = ret.attr("RetData");
        require_dict(data, "RetData");
        table_ = py::reinterpret_borrow<py::dict>(data);
        files_ = py::dict();
    }
    if (truthy(force_refresh) || table_.empty()) parse();
    return make_ret_data(names_in_table());
}

}  // namespace orvo::tables
