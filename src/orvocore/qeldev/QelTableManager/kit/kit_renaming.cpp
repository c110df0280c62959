#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <optional>

#include "kit/kit.hpp"
#include "platform/arguments.hpp"
#include "platform/atomic_file.hpp"
#include "platform/file_attributes.hpp"
#include "platform/guard.hpp"
#include "platform/host.hpp"
#include "platform/no_replace_rename.hpp"
#include "platform/os_calls.hpp"
#include "platform/owned_files.hpp"
#include "platform/pinned_file.hpp"
#include "platform/result.hpp"

namespace orvo::tables {

namespace {

// Moves the kit file `from` to `to`, so that of several processes renaming one kit exactly one
// wins. A stamped name (`may_replace` false) is not replaced: in one step by renameat2, or, where
// that cannot refuse to replace, looked at and renamed under the directory lock, which only this
// package's renames respect; there `from` must still be the directory entry `entry`. A name given
// as it is replaces what is there, as a save of it would.
RenameOutcome move_file(py::handle from, py::handle to, bool may_replace, FileIdentity entry) {
    if (may_replace) return rename_replacing(from, to);
    RenameOutcome moved = rename_no_replace(from, to);
    return moved == RenameOutcome::unsupported ? rename_after_look(from, to, entry) : moved;
}

// A file of its own for the regular file `pinned` of several links, made beside it with its
// owner, group, mode and attributes before anything moves; a file that cannot be made so fails
// the rename.
NewFile own_file_for(const PinnedFile& pinned, py::handle path) {
    std::optional<OwnedFd> old = pinned.open(O_RDONLY, path);
    if (!old) raise_os_error(ENOENT, path);
    NewFile own = open_temp(host_attr("os.path", "dirname")(path), 0600);
    if (!carry_attributes(own.fd(), old->get(), os_fn("fstat")(old->get())))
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
    KitRename out{KitRename::failed, request.old_name, py::none()};
    out.result = guarded(
        [&]() -> py::object {
            if (auto refusal = removal_refusal(request.old_name)) return *refusal;
            return make_ret();
        },
        [&] { return exception_result(); });
    return is_ok(out.result) ? rename_kit(request) : out;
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
            if (outcome.state == KitRename::renamed)
                remember_file(outcome.name, outcome.path, outcome.file);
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

// The kit's file as found before the move.
struct OldFile {
    py::object path;
    FileIdentity entry;          // the directory entry that moves (a link itself)
    FileIdentity identity;       // the file the kit's text is in (a link's target)
    std::optional<NewFile> own;  // a file of several links: the file of its own it is given
};

// One rename between its steps: the file found, where it moved, and what the table followed.
struct KitMove {
    KitRename outcome;
    OldFile old;
    std::optional<DirectorySyncError> unsynced;
};

KitRename LumoManager::rename_kit(RenameRequest& request) {
    logger_.debug("Rename Lumo -> delete old then add new one");
    KitMove move{{KitRename::failed, request.old_name, py::none()}, {}, {}};
    KitRename& out = move.outcome;
    out.result = guarded(
        [&]() -> py::object {
            if (!find_old_file(request, move) || !take_free_name(request, move)) return make_ret();
            // The table follows the disk at once, before any host code can interrupt.
            out.state = KitRename::renamed;
            out.name = request.new_name;
            out.file = move.old.identity;
            follow(request, out);
            if (!out.path.equal(move.old.path)) logger_.info("Deleted %s", move.old.path);
            try {
                sync_directory_of(out.path);
            } catch (DirectorySyncError& e) {
                move.unsynced.emplace(e);
            }
            return make_ret();
        },
        [&] { return exception_result(); });
    if (out.state == KitRename::renamed) rewrite_moved_kit(request, move);
    return out;
}

void LumoManager::kit_moved_away(const RenameRequest& request, KitRename& outcome,
                                 py::handle path) {
    outcome.state = KitRename::moved_away;
    follow(request, outcome);
    // A reading lists again; an edit or a given-name rename fails.
    if (request.way != RenameWay::reading) raise_os_error(ENOENT, path);
    logger_.debug("%s was renamed or removed meanwhile", path);
}

bool LumoManager::find_old_file(RenameRequest& request, KitMove& move) {
    // A name that its file's text cannot hold is refused before anything changes.
    if (PyUnicode_Check(request.new_name.ptr())) request.new_name.attr("encode")("utf-8");
    std::optional<KitFileRef> stored = file_of(request.old_name);
    if (!stored) {
        move.outcome.state = KitRename::no_file;
        move.outcome.name = request.new_name;
        follow(request, move.outcome);
        raise_os_error(ENOENT, "no kit file", request.old_name);
    }
    OldFile& old = move.old;
    old.path = stored->path;
    // The entry itself, and the file that holds the kit's text (a link's target): only the file
    // the kit was read from or saved to moves, nothing else found at its name.
    std::optional<PinnedFile> entry = PinnedFile::pin(old.path, false), target;
    bool link = entry && S_ISLNK(entry->status().st_mode);
    if (link) target = PinnedFile::pin(old.path, true);
    const PinnedFile* file = link ? (target ? &*target : nullptr) : (entry ? &*entry : nullptr);
    if (!file || file->identity() != stored->identity) {
        kit_moved_away(request, move.outcome, old.path);
        return false;
    }
    old.entry = entry->identity();
    old.identity = stored->identity;
    if (S_ISREG(entry->status().st_mode) && entry->status().st_nlink > 1)
        old.own.emplace(own_file_for(*file, old.path));
    return true;
}

bool LumoManager::take_free_name(RenameRequest& request, KitMove& move) {
    py::object& new_path = move.outcome.path;
    for (int attempt = 1;; ++attempt) {
        new_path = kit_path(request.new_name);
        if (new_path.equal(move.old.path)) return true;
        RenameOutcome moved = move_file(move.old.path, new_path,
                                        request.way == RenameWay::given_name, move.old.entry);
        if (moved == RenameOutcome::renamed) return true;
        if (moved == RenameOutcome::source_gone) {
            kit_moved_away(request, move.outcome, move.old.path);
            return false;
        }
        if (attempt == 100) raise_os_error(EEXIST, new_path);
        // Another process took this stamp after it was found free.
        request.new_name = free_full_name(request.stamp_base);
        logger_.info(" -> new custom Lumo name(new format): %s", request.new_name);
    }
}

void LumoManager::rewrite_moved_kit(RenameRequest& request, KitMove& move) {
    // The moved file still holds the old name row (and, after an edit, the old values).
    KitRename& out = move.outcome;
    out.result = guarded(
        [&]() -> py::object {
            logger_.info("Ready to save %s", out.path);
            py::str text = kit_text(out.name, request.record);
            bool rewritten;
            if (move.old.own) {
                move.old.own->fill(text.attr("encode")("utf-8"));
                rewritten = replace_link(*move.old.own, out.path, move.old.identity);
                if (rewritten) remember_file(out.name, out.path, move.old.own->identity());
            } else {
                // Padded with empty lines, which a reading skips: a rewrite stopped before its
                // cut leaves no rows of the old text behind the new ones.
                rewritten = rewrite_in_place(out.path, move.old.identity, text, '\n');
            }
            if (!rewritten) {
                kit_moved_away(request, out, out.path);
                return make_ret();
            }
            if (move.unsynced) throw *move.unsynced;
            return make_ret();
        },
        [&] { return exception_result(); });
}

}  // namespace orvo::tables
