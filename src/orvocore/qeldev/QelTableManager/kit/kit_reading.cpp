#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <string>

#include "kit/kit.hpp"
#include "platform/arguments.hpp"
#include "platform/guard.hpp"
#include "platform/host.hpp"
#include "platform/host_io.hpp"
#include "platform/known_file.hpp"
#include "platform/os_calls.hpp"
#include "platform/owned_files.hpp"
#include "platform/result.hpp"
#include "platform/table_file.hpp"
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

// How long one reading waits in all for locks and leases that others hold.
constexpr std::chrono::milliseconds reading_wait{3000};

// Whether the open file `fd` still has a name: a file replaced by a save, or removed, has none.
bool has_a_name(int fd, py::handle path) {
    struct stat status;
    if (::fstat(fd, &status) != 0) raise_os_error(errno, path);
    return status.st_nlink > 0;
}

// The whole text of the open file `fd` while another process holds its lock: read until two
// reads in a row agree, so that a text being changed meanwhile is not taken. A writer that pauses
// halfway under its lock is not told apart from one that is done.
std::string read_steady(int fd, py::handle path) {
    std::string text = read_all(fd, path);
    for (int attempt = 0; attempt < 10; ++attempt) {
        std::string again = read_all(fd, path);
        if (again == text) return text;
        text = std::move(again);
    }
    raise_os_error(EAGAIN, "changing all the while it was read", path);
}

// A listed kit file, opened and locked shared for reading, or unlocked where the file system has
// no locks. `read_around`: another process held its lock past the reading's budget, so it is read
// without it.
struct ListedFile {
    OpenedTableFile file;
    bool read_around = false;
};

// Opens and locks the listed kit file `path`. A save may replace the file before the reading has
// its lock (a file removed or replaced meanwhile has no name left, and is not waited for): then
// the name is opened anew. The state is missing when the name leads nowhere any more, changing
// when it kept changing.
ListedFile open_listed(py::handle path, const WaitBudget& budget, const Logger& logger) {
    constexpr int max_opens = 10;
    for (int open = 1;; ++open) {
        ListedFile listed{open_regular(path, budget)};
        if (listed.file.state != OpenedTableFile::opened) return listed;
        int fd = listed.file.fd.number();
        // Never while another process writes it in place (a save, a rename's rewrite). A lock
        // kept past the reading's bound (any reader can hold one) is read around. One renamed
        // since it was listed is still the kit the listing showed.
        LockOutcome lock = LockOutcome::locked;
        if (::flock(fd, LOCK_SH | LOCK_NB) != 0)
            lock = try_lock_for(listed.file.fd.get(), LOCK_SH, budget.left(),
                                [&] { return has_a_name(fd, path); });
        if (lock == LockOutcome::not_wanted || !has_a_name(fd, path)) {
            if (open < max_opens) continue;
            listed = ListedFile{};
            listed.file.state = OpenedTableFile::changing;
            return listed;
        }
        listed.read_around = lock == LockOutcome::held_elsewhere;
        if (listed.read_around)
            logger.warning("Read %s without its lock, held by another process", path);
        return listed;
    }
}

}  // namespace

bool LumoManager::list_kit_files(py::list& paths) {
    // Back to back, so that two agree soon even while other processes rename kits.
    constexpr int max_tries = 10;
    py::list previous = getLumoTablePath();
    for (int tries = 1; tries < max_tries; ++tries) {
        paths = getLumoTablePath();
        if (paths.equal(previous)) return true;
        previous = paths;
    }
    return false;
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

bool LumoManager::read_kit_file(py::handle path, py::dict& read, const WaitBudget& budget) {
    read[path] = py::none();
    KitFile kit;
    KnownFile known;
    bool gone = false;
    guarded(
        [&] {
            ListedFile listed = open_listed(path, budget, logger_);
            switch (listed.file.state) {
                case OpenedTableFile::opened:
                    break;
                case OpenedTableFile::missing:
                case OpenedTableFile::changing:
                    gone = true;  // renamed, removed or saved again and again since it was listed
                    return;
                case OpenedTableFile::not_regular:
                    logger_.error("Skip %s due to unknown file", path);
                    kit.dropped = true;
                    return;
                case OpenedTableFile::leased:
                    logger_.warning("Skip %s: held under a lease by another process", path);
                    kit.dropped = true;
                    return;
            }
            int fd = listed.file.fd.number();
            known = KnownFile{py::reinterpret_borrow<py::object>(path), listed.file.link,
                              listed.file.identity, birth_of(fd),
                              listed.read_around ? read_steady(fd, path) : read_all(fd, path)};
            py::object text = py::reinterpret_steal<py::object>(
                PyUnicode_DecodeUTF8(known.text.data(), Py_ssize_t(known.text.size()), "strict"));
            if (!text) throw py::error_already_set();
            py::object stream = cached_attr("io", "StringIO")(text, py::arg("newline") = "");
            read_rows(stream, path, kit);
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
    remember_file(kit.name, known);
    read[path] = kit.name;
    logger_.info("Parsing (%s)%s done", kit.name, path);
    if (!custom) return false;
    std::optional<KitRename> renamed = check_custom_name(kit.name, kit.record, budget);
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
    WaitBudget budget(reading_wait);
    py::list paths;
    bool whole = list_kit_files(paths);
    if (paths.empty()) {
        py::str msg = join_texts(
            {py::str("'"), py::object(*default_dir_), py::str("' does not exist any Lumo table")});
        py::object ret = make_ret(ret_code("ERROR_BF_NO_LUMO"), msg);
        logger_.error(msg);
        return ret;
    }
    table_ = py::dict();
    files_ = py::dict();

    // The table ends as the snapshot of one whole listing, with no listed file renamed or
    // removed by another process before this one read or renamed it. Until then it is listed
    // again, the kits whose files it no longer lists are dropped and the files not yet read are
    // read, a bounded number of times.
    constexpr int max_listings = 10;
    py::dict read;
    for (int listing = 1;; ++listing) {
        bool moved_on = false;
        for (auto path : py::tuple(paths)) {
            if (read.contains(path)) continue;
            moved_on = read_kit_file(path, read, budget) || moved_on;
        }
        if (whole && !moved_on) break;
        if (listing == max_listings) {
            logger_.warning("The kits of %s may be short: it kept changing through %d listings",
                            *default_dir_, max_listings);
            break;
        }
        whole = list_kit_files(paths);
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
