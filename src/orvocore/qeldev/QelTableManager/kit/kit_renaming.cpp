#include <cerrno>

#include "kit/kit.hpp"
#include "platform/arguments.hpp"
#include "platform/atomic_file.hpp"
#include "platform/guard.hpp"
#include "platform/host.hpp"
#include "platform/no_replace_rename.hpp"
#include "platform/os_calls.hpp"
#include "platform/result.hpp"

namespace orvo::tables {

namespace {

// Moves the kit file `from` to `to` in one step, so that of several processes renaming one kit
// exactly one wins. A stamped name (`may_replace` false) is never replaced; a name given as it is
// replaces what is there, as a save of it would.
NoReplace move_file(py::handle from, py::handle to, bool may_replace) {
    if (may_replace) return rename_replacing(from, to);
    NoReplace moved = rename_no_replace(from, to);
    return moved == NoReplace::unsupported ? rename_after_look(from, to) : moved;
}

}  // namespace

py::object LumoManager::renameLumo(py::object oldName, py::object newName, py::object callback) {
    logger_.debug(py::str("Rename Lumo -> delete old then add new one"));
    // A remote owner receives the deletion first, then the save that carries the record.
    if (truthy(callback)) {
        py::object ret = deleteLumoInfo(oldName, callback, py::bool_(true));
        if (!is_ok(ret)) return ret;
        return saveLumoFile(newName, callback, py::bool_(false), py::none());
    }
    py::object record;
    py::object ret = guarded(
        [&]() -> py::object {
            if (auto refusal = deletion_refusal(oldName)) return *refusal;
            record = table_[newName];
            return make_ret();
        },
        [&] { return exception_result(); });
    if (!is_ok(ret)) return ret;
    return move_kit(oldName, newName, py::none(), record, py::none()).result;
}

KitRename LumoManager::move_kit(py::object oldName, py::object newName, py::object restamp,
                                py::object record, py::object old_path) {
    bool reading = !old_path.is_none();
    KitRename out{KitRename::failed, oldName, py::none()};
    std::optional<DirectorySyncError> unsynced;
    py::object new_path;
    out.result = guarded(
        [&]() -> py::object {
            if (!reading) {
                try {
                    old_path = kit_path(oldName);
                } catch (...) {
                    out.state = KitRename::gone;  // a kit that can have no file has none
                    table_.attr("pop")(oldName, py::none());
                    throw;
                }
            }
            // A name that its file's text cannot hold is refused before the file moves.
            if (PyUnicode_Check(newName.ptr())) newName.attr("encode")("utf-8");
            for (int attempt = 1;; ++attempt) {
                new_path = kit_path(newName);
                if (new_path.equal(old_path)) break;
                NoReplace moved = move_file(old_path, new_path, restamp.is_none());
                if (moved == NoReplace::renamed) break;
                if (moved == NoReplace::source_gone) {
                    out.state = KitRename::gone;
                    table_.attr("pop")(oldName, py::none());
                    if (!reading) raise_os_error(ENOENT, old_path);
                    logger_.debug("%s was renamed or removed meanwhile", old_path);
                    return make_ret();
                }
                if (attempt == 100) raise_os_error(EEXIST, new_path);
                // Another process took this stamp after it was found free.
                newName = free_full_name(restamp);
                logger_.info(" -> new custom Lumo name(new format): %s", newName);
            }
            // The table follows the disk at once, before any host code can interrupt.
            out.state = KitRename::renamed;
            out.name = newName;
            if (PyDict_SetItem(table_.ptr(), newName.ptr(), record.ptr()) < 0)
                throw py::error_already_set();
            if (!oldName.equal(newName) && PyDict_DelItem(table_.ptr(), oldName.ptr()) < 0)
                PyErr_Clear();
            if (!new_path.equal(old_path)) logger_.info("Deleted %s", old_path);
            try {
                sync_directory_of(new_path);
            } catch (DirectorySyncError& e) {
                unsynced.emplace(e);
            }
            return make_ret();
        },
        [&] { return exception_result(); });
    if (out.state != KitRename::renamed || !is_ok(out.result)) return out;

    // The moved file still holds the old name row (and, after an edit, the old values).
    out.result = saveLumoFile(newName, py::none(), py::bool_(false), record);
    if (unsynced && is_ok(out.result))
        out.result =
            guarded([&]() -> py::object { throw *unsynced; }, [&] { return exception_result(); });
    return out;
}

}  // namespace orvo::tables
