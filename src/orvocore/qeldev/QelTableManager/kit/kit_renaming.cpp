#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <cerrno>
#include <optional>

#include "kit/kit.hpp"
#include "platform/arguments.hpp"
#include "platform/atomic_file.hpp"
#include "platform/file_attributes.hpp"
#include "platform/guard.hpp"
#include "platform/host.hpp"
#include "platform/known_file.hpp"
#include "platform/no_replace_rename.hpp"
#include "platform/os_calls.hpp"
#include "platform/owned_files.hpp"
#include "platform/result.hpp"
#include "platform/text_convert.hpp"

namespace orvo::tables {

namespace {

// Moves the kit file `from` to `to`, so that of several processes renaming one kit exactly one
// wins. A stamped name (`may_replace` false) is not replaced: in one step by renameat2, or, where
// that cannot refuse to replace, looked at and renamed under the directory lock (waited for until
// `budget` is spent), which only this package's renames respect; there `from` must still be the
// directory entry `entry`. A name given as it is replaces what is there, as a save of it would.
RenameOutcome move_file(py::handle from, py::handle to, bool may_replace, FileIdentity entry,
                        const WaitBudget& budget) {
    if (may_replace) return rename_replacing(from, to);
    RenameOutcome moved = rename_no_replace(from, to);
    if (moved != RenameOutcome::unsupported) return moved;
    return rename_after_look(from, to, entry, budget);
}

// A file of its own for the file of several links being changed, made beside it with its owner,
// group, mode and attributes before anything moves; a file that cannot be made so fails the
// rename.
NewFile own_file_for(const FileChange& change, py::handle path) {
    NewFile own = open_temp(host_attr("os.path", "dirname")(path), 0600);
    py::handle fd = change.fd().get();
    if (!carry_attributes(own.fd(), fd, os_fn("fstat")(fd)))
        raise_os_error(EPERM, "a file of its own cannot take its owner, mode or attributes", path);
    return own;
}

}  // namespace

py::object LumoManager::renameLumo(py::object oldName, py::object newName, py::object callback) {
    // A remote owner receives the deletion first, then the save that carries the record.
    if (truthy(callback)) {
        logger_.debug(py::str("Rename Lumo -> delete old then add new one"));
        py::object ret = deleteLumoInfo(oldName, callback, py::bool_(true));
        if (!is_ok(ret)) return ret;
        return saveLumoFile(newName, callback, py::bool_(false), py::none());
    }
    RenameRequest request = RenameRequest::given_name(oldName, newName);
    py::object ret = guarded(
        [&]() -> py::object {
            request.record = table_[newName];
            return make_ret();
        },
        [&] { return exception_result(); });
    if (!is_ok(ret)) return ret;
    return rename_checked(request).result;
}

KitRename LumoManager::rename_checked(RenameRequest& request) {
    KitRename out{KitRename::failed, request.old_name, py::none(), py::none(), {}};
    out.result = guarded(
        [&]() -> py::object {
            if (auto refusal = removal_refusal(request.old_name)) return *refusal;
            return make_ret();
        },
        [&] { return exception_result(); });
    return is_ok(out.result) ? rename_kit(request, WaitBudget(lock_wait)) : out;
}

void LumoManager::follow(const RenameRequest& request, const KitRename& outcome) {
    PyObject* table = table_.ptr();
    auto drop = [&](py::handle name) {
        if (PyDict_DelItem(table, name.ptr()) < 0) PyErr_Clear();
        forget_file(name);
    };
    switch (outcome.state) {
        case KitRename::renamed:
        case KitRename::no_file:
            if (PyDict_SetItem(table, outcome.name.ptr(), request.record.ptr()) < 0)
                throw py::error_already_set();
            if (!request.old_name.equal(outcome.name)) drop(request.old_name);
            if (outcome.state == KitRename::renamed) remember_file(outcome.name, outcome.file);
            break;
        case KitRename::moved_away:
            // Neither name: the new one may hold a record already (the private rename's caller
            // puts it there first).
            drop(request.old_name);
            drop(request.new_name);
            break;
        case KitRename::failed:
            break;
    }
}

KitRename LumoManager::rename_kit(RenameRequest& request, const WaitBudget& budget) {
    logger_.debug("Rename Lumo -> delete old then add new one");
    KitRename out{KitRename::failed, request.old_name, py::none(), py::none(), {}};
    try {
        out.result = guarded([&] { return move_kit(request, out, budget); },
                             [&] { return exception_result(); });
    } catch (...) {
        follow(request, out);  // an interrupt: the table still follows what is on disk
        throw;
    }
    follow(request, out);
    return out;
}

py::object LumoManager::kit_moved_away(const RenameRequest& request, KitRename& out,
                                       py::handle path) {
    out.state = KitRename::moved_away;
    // A reading lists again; an edit or a given-name rename fails.
    if (request.way != RenameWay::reading)
        raise_os_error(ENOENT, "renamed, removed or changed by another process", path);
    logger_.debug("%s was renamed or removed meanwhile", path);
    return make_ret();
}

py::object LumoManager::move_kit(RenameRequest& request, KitRename& out, const WaitBudget& budget) {
    // A name that its file's text cannot hold is refused before anything changes.
    if (PyUnicode_Check(request.new_name.ptr())) request.new_name.attr("encode")("utf-8");
    std::optional<KnownFile> known = file_of(request.old_name);
    if (!known) {
        out.state = KitRename::no_file;
        out.name = request.new_name;
        raise_os_error(ENOENT, "no kit file", request.old_name);
    }
    // From here to the rewrite, the file is locked and found to be the one this process knows:
    // only that file moves, and only as it was read or last written.
    std::optional<FileChange> change = FileChange::begin(*known, budget);
    if (!change) return kit_moved_away(request, out, known->path);
    std::optional<NewFile> own;
    if (change->several_links()) own.emplace(own_file_for(*change, known->path));
    std::optional<py::object> new_path = take_free_name(request, *known, *change, budget);
    if (!new_path) return kit_moved_away(request, out, known->path);

    // The table follows the disk from here, whatever comes: the moved file still holds the old
    // name row (and, after an edit, the old values) until it is rewritten.
    out.state = KitRename::renamed;
    out.name = request.new_name;
    out.path = *new_path;
    out.file = *known;
    out.file.path = *new_path;
    if (!new_path->equal(known->path)) logger_.info("Deleted %s", known->path);
    std::optional<DirectorySyncError> unsynced;
    try {
        sync_directory_of(*new_path);
    } catch (DirectorySyncError& e) {
        unsynced.emplace(e);
    }
    if (!rewrite_moved_kit(request, out, *change, own, budget))
        return kit_moved_away(request, out, out.path);
    change->unlock();
    if (!own) os_fn("fsync")(change->fd().get());
    if (unsynced) throw *unsynced;
    return make_ret();
}

std::optional<py::object> LumoManager::take_free_name(RenameRequest& request,
                                                      const KnownFile& known,
                                                      const FileChange& change,
                                                      const WaitBudget& budget) {
    for (int attempt = 1;; ++attempt) {
        py::object new_path = kit_path(request.new_name);
        if (new_path.equal(known.path)) return new_path;
        RenameOutcome moved = move_file(known.path, new_path, request.way == RenameWay::given_name,
                                        change.entry(), budget);
        if (moved == RenameOutcome::renamed) return new_path;
        if (moved == RenameOutcome::source_gone) return std::nullopt;
        if (attempt == 100) raise_os_error(EEXIST, new_path);
        // Another process took this stamp after it was found free.
        request.new_name = free_full_name(request.stamp_base);
        logger_.info(" -> new custom Lumo name(new format): %s", request.new_name);
    }
}

bool LumoManager::rewrite_moved_kit(const RenameRequest& request, KitRename& out,
                                    const FileChange& change, std::optional<NewFile>& own,
                                    const WaitBudget& budget) {
    logger_.info("Ready to save %s", out.path);
    py::str text = kit_text(out.name, request.record);
    if (own) {
        // The file of its own takes the moved link's place; the other links keep the old text.
        own->fill(py::bytes(strict_utf8(text)));
        if (!replace_link(*own, out.path, out.file.identity, budget)) return false;
        out.file = KnownFile{out.path, false, own->identity(), own->birth(), strict_utf8(text)};
        return true;
    }
    if (!change.named_by(out.path)) return false;
    rewrite_locked(change.fd(), out.path, text);
    out.file.text = strict_utf8(text);
    return true;
}

}  // namespace orvo::tables
