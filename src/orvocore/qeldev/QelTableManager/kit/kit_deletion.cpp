#include "kit/kit.hpp"
#include "platform/arguments.hpp"
#include "platform/atomic_file.hpp"
#include "platform/guard.hpp"
#include "platform/host.hpp"
#include "platform/result.hpp"
#include "platform/text_format.hpp"

namespace orvo::tables {

std::optional<py::object> LumoManager::deletion_refusal(py::handle kitName) {
    py::object name = py::reinterpret_borrow<py::object>(kitName);
    const char* reason = nullptr;
    if (!getLumoList(py::bool_(false), py::none()).attr("RetData").contains(name))
        reason = " not exist in list";
    else if (py::object(table_[name]["TYPE"]).not_equal(py::int_(1)))
        reason = " must be customized Lumo for deletion";
    if (reason == nullptr) return std::nullopt;
    py::str msg = join_texts({name, py::str(reason)});
    py::object ret = make_ret(ret_code("ERROR_BF_LUMO"), msg);
    logger_.error(msg);
    return ret;
}

py::object LumoManager::deleteLumoInfo(py::object kitName, py::object callback, py::object check) {
    return guarded(
        [&]() -> py::object {
            if (truthy(check)) {
                if (auto refusal = deletion_refusal(kitName)) return *refusal;
                table_.attr("pop")(kitName);
            }
            if (truthy(callback)) {
                logger_.info(py::str("Forward to deleting Lumo"));
                return callback(py::arg("func_name") = "deleteLumoInfo",
                                py::arg("kitName") = kitName, py::arg("check") = false);
            }
            py::str path = kit_path(kitName);
            remove_file(path);
            logger_.info("Deleted %s", path);
            return make_ret();
        },
        [&] { return exception_result(); });
}

py::object LumoManager::renameLumo(py::object oldName, py::object newName, py::object callback) {
    return rename(oldName, newName, callback, py::none());
}

py::object LumoManager::rename(py::object oldName, py::object& newName, py::object callback,
                               py::object restamp) {
    logger_.debug(py::str("Rename Lumo -> delete old then add new one"));
    // A remote owner receives the deletion first, then the save that carries the record.
    if (truthy(callback)) {
        py::object ret = deleteLumoInfo(oldName, callback, py::bool_(true));
        if (!is_ok(ret)) return ret;
        return saveLumoFile(newName, callback, py::bool_(false), py::none());
    }
    return rename_local(oldName, newName, py::none(), restamp);
}

py::object LumoManager::create_kit_file(py::object& kitName, py::object restamp,
                                        std::optional<DirectorySyncError>& unsynced) {
    return guarded(
        [&]() -> py::object {
            for (int attempt = 1;; ++attempt) {
                py::str path = kit_path(kitName);
                logger_.info("Ready to save %s", path);
                try {
                    if (create_file_utf8(path, kit_text(kitName, table_[kitName])))
                        return make_ret();
                } catch (DirectorySyncError& e) {
                    unsynced.emplace(e);  // the file is there: the rename goes on
                    return make_ret();
                }
                if (attempt == 100) {
                    PyErr_Format(PyExc_FileExistsError, "a kit file exists already: %R",
                                 path.ptr());
                    throw py::error_already_set();
                }
                // Another process took this stamp after it was found free.
                py::str next = free_full_name(restamp);
                table_[next] = table_.attr("pop")(kitName);
                logger_.info(" -> new custom Lumo name(new format): %s", next);
                kitName = next;
            }
        },
        [&] { return exception_result(); });
}

py::object LumoManager::rename_local(py::object oldName, py::object& newName, py::object old_path,
                                     py::object restamp) {
    bool same_file = false;
    bool read_from_file = !old_path.is_none();
    py::object ret = guarded(
        [&]() -> py::object {
            if (auto refusal = deletion_refusal(oldName)) return *refusal;
            // Without a file to remove the deletion fails as deleteLumoInfo's would, after the
            // kit has left the table, and nothing is saved.
            try {
                if (old_path.is_none()) old_path = kit_path(oldName);
                host_attr("os", "lstat")(old_path);
            } catch (...) {
                table_.attr("pop")(oldName);
                throw;
            }
            same_file = old_path.equal(kit_path(newName));
            return make_ret();
        },
        [&] { return exception_result(); });
    if (!is_ok(ret)) {
        // After a read the table names only kits in files (the old file may have gone since:
        // another process renamed it); a kit edited in memory keeps its record under the new
        // name.
        if (read_from_file) table_.attr("pop")(newName, py::none());
        return ret;
    }

    // The kit stays under its old name, in the table and on disk, until its new file is written:
    // a stamped name is claimed as a new file, never replacing one; under the same path the new
    // kit takes the old one's place in its own file. A stamped rename that cannot complete leaves
    // no name in the table without its file.
    bool claimed = !same_file && !restamp.is_none();
    // Once a file has been published or removed the table follows the disk: a failed directory
    // sync is reported in the end, never undone.
    std::optional<DirectorySyncError> unsynced;
    ret = claimed ? create_kit_file(newName, restamp, unsynced)
                  : saveLumoFile(newName, py::none(), py::bool_(false), py::none());
    if (!is_ok(ret)) {
        if (claimed) table_.attr("pop")(newName, py::none());
        return ret;
    }
    return guarded(
        [&]() -> py::object {
            bool renamed = !oldName.equal(newName);
            py::object old_record = renamed ? table_.attr("pop")(oldName) : py::none();
            if (same_file) return make_ret();
            try {
                host_attr("os", "remove")(old_path);
            } catch (py::error_already_set&) {
                // The old file stays (or another process renamed or deleted that very kit
                // meanwhile): the new copy goes, so that one old kit never turns into two, and
                // the old name comes back only with its file.
                if (claimed) {
                    try {
                        host_attr("os", "remove")(kit_path(newName));
                    } catch (py::error_already_set&) {
                    }
                    table_.attr("pop")(newName, py::none());
                    if (renamed && truthy(host_attr("os.path", "lexists")(old_path)))
                        table_[oldName] = old_record;
                }
                throw;
            }
            // From here on the new file is the only copy: whatever comes, it stays.
            try {
                sync_directory_of(old_path);
            } catch (DirectorySyncError& e) {
                if (!unsynced) unsynced.emplace(e);
            }
            logger_.info("Deleted %s", old_path);
            if (unsynced) throw *unsynced;
            return make_ret();
        },
        [&] { return exception_result(); });
}

}  // namespace orvo::tables
