#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <optional>
#include <string>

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
// package's renames respect. A name given as it is replaces what is there, as a save of it would.
NoReplace move_file(py::handle from, py::handle to, bool may_replace) {
    if (may_replace) return rename_replacing(from, to);
    NoReplace moved = rename_no_replace(from, to);
    return moved == NoReplace::unsupported ? rename_after_look(from, to) : moved;
}

// A file of its own for the regular file `pinned` of several links, made beside it with its
// owner, group, mode and attributes before anything moves; a file that cannot be made so fails
// the rename.
NewFile own_file_for(const PinnedFile& pinned, py::handle path) {
    std::optional<OwnedFd> old = pinned.open(O_RDONLY, path);
    if (!old) raise_os_error(ENOTSUP, "no /proc to open the kit file by", path);
    NewFile own = open_temp(host_attr("os.path", "dirname")(path), 0600);
    if (!carry_attributes(own.fd(), old->get(), os_fn("fstat")(old->get())))
        raise_os_error(EPERM, "a file of its own cannot take its owner, mode or attributes", path);
    return own;
}

// Writes `text` into the moved file `path` when that name still leads to `identity`, the file
// that was moved (through a link as the kit was read), and nothing else: false when it does not.
// The file is checked on a descriptor and written through that very one.
bool rewrite_moved_file(py::handle path, FileIdentity identity, py::handle text) {
    std::optional<PinnedFile> pinned = PinnedFile::pin(path, true);
    if (!pinned || pinned->identity() != identity || !pinned->is_regular()) return false;
    std::optional<OwnedFd> fd = pinned->open(O_WRONLY, path);
    if (!fd) {
        // Without /proc the name is opened once more, and what opened is checked.
        try {
            fd.emplace(os_fn("open")(path, O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
        } catch (py::error_already_set& e) {
            if (is_error(e, {ENOENT, ENXIO, ELOOP, ENOTDIR})) return false;
            throw;
        }
        if (identity_of_fd(fd->number()) != identity) return false;
    }
    // Padded with empty lines, which a reading skips, to the old length before it is cut: a
    // rewrite stopped before its cut leaves no rows of the old text behind the new ones.
    std::string data =
        py::reinterpret_borrow<py::object>(text).attr("encode")("utf-8").cast<std::string>();
    auto length = static_cast<Py_ssize_t>(data.size());
    struct stat status;
    if (::fstat(fd->number(), &status) == 0 && status.st_size > length)
        data.append(static_cast<std::size_t>(status.st_size - length), '\n');
    write_into_open_file(std::move(*fd), path, py::bytes(data), length);
    return true;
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
    RenameRequest request{
        RenameWay::given_name, oldName, newName, py::none(), py::none(), py::none(), {}};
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
            if (outcome.state == KitRename::renamed) filed_.add(outcome.name);
            break;
        case KitRename::moved_away:
            drop(request.old_name);
            drop(outcome.name);
            break;
        case KitRename::failed:
            break;
    }
}

// The kit's file as found before the move.
struct OldFile {
    py::object path;
    FileIdentity identity;       // the file the kit's text is in (a link's target)
    std::optional<NewFile> own;  // a file of several links: the file of its own it is given
};

// One rename between its two steps: the file found, where it moved, and what the table followed.
struct KitMove {
    KitRename outcome;
    OldFile old;
    py::object new_path;
    std::optional<DirectorySyncError> unsynced;
};

KitRename LumoManager::rename_kit(RenameRequest& request) {
    logger_.debug(py::str("Rename Lumo -> delete old then add new one"));
    KitMove move{{KitRename::failed, request.old_name, py::none()}, {}, py::none(), {}};
    move_to_free_name(request, move);
    if (move.outcome.state == KitRename::renamed) rewrite_moved_kit(request, move);
    return move.outcome;
}

py::object LumoManager::kit_moved_away(const RenameRequest& request, KitRename& outcome,
                                       py::handle path) {
    outcome.state = KitRename::moved_away;
    follow(request, outcome);
    // A reading lists again; an edit or a given-name rename fails.
    if (request.way != RenameWay::reading) raise_os_error(ENOENT, path);
    logger_.debug("%s was renamed or removed meanwhile", path);
    return make_ret();
}

void LumoManager::move_to_free_name(RenameRequest& request, KitMove& move) {
    KitRename& out = move.outcome;
    OldFile& old = move.old;
    bool reading = request.way == RenameWay::reading;
    auto renamed_in_memory = [&] {
        out.state = KitRename::no_file;
        out.name = request.new_name;
        follow(request, out);
    };
    out.result = guarded(
        [&]() -> py::object {
            try {
                old.path = reading ? request.path_read : py::object(kit_path(request.old_name));
            } catch (...) {
                renamed_in_memory();  // a kit that can have no file has none
                throw;
            }
            // A name that its file's text cannot hold is refused before the file moves.
            if (PyUnicode_Check(request.new_name.ptr())) request.new_name.attr("encode")("utf-8");
            // The entry itself, and the file that holds the kit's text (a link's target).
            std::optional<PinnedFile> entry = PinnedFile::pin(old.path, false), target;
            bool link = entry && S_ISLNK(entry->status().st_mode);
            if (link) target = PinnedFile::pin(old.path, true);
            const PinnedFile* file =
                link ? (target ? &*target : nullptr) : (entry ? &*entry : nullptr);
            if (!file || (reading && file->identity() != request.identity_read)) {
                if (reading || filed_.contains(request.old_name))
                    return kit_moved_away(request, out, old.path);
                renamed_in_memory();  // never saved
                raise_os_error(ENOENT, old.path);
            }
            old.identity = file->identity();
            if (S_ISREG(entry->status().st_mode) && entry->status().st_nlink > 1)
                old.own.emplace(own_file_for(*file, old.path));

            for (int attempt = 1;; ++attempt) {
                move.new_path = kit_path(request.new_name);
                if (move.new_path.equal(old.path)) break;
                NoReplace moved =
                    move_file(old.path, move.new_path, request.way == RenameWay::given_name);
                if (moved == NoReplace::renamed) break;
                if (moved == NoReplace::source_gone) return kit_moved_away(request, out, old.path);
                if (attempt == 100) raise_os_error(EEXIST, move.new_path);
                // Another process took this stamp after it was found free.
                request.new_name = free_full_name(request.stamp_base);
                logger_.info(" -> new custom Lumo name(new format): %s", request.new_name);
            }
            // The table follows the disk at once, before any host code can interrupt.
            out.state = KitRename::renamed;
            out.name = request.new_name;
            follow(request, out);
            if (!move.new_path.equal(old.path)) logger_.info("Deleted %s", old.path);
            try {
                sync_directory_of(move.new_path);
            } catch (DirectorySyncError& e) {
                move.unsynced.emplace(e);
            }
            return make_ret();
        },
        [&] { return exception_result(); });
}

void LumoManager::rewrite_moved_kit(RenameRequest& request, KitMove& move) {
    // The moved file still holds the old name row (and, after an edit, the old values).
    move.outcome.result = guarded(
        [&]() -> py::object {
            logger_.info("Ready to save %s", move.new_path);
            py::str text = kit_text(move.outcome.name, request.record);
            bool rewritten;
            if (move.old.own) {
                py::bytes data = text.attr("encode")("utf-8");
                move.old.own->fill(data);
                rewritten = replace_link(*move.old.own, move.new_path, move.old.identity);
            } else {
                rewritten = rewrite_moved_file(move.new_path, move.old.identity, text);
            }
            if (!rewritten) return kit_moved_away(request, move.outcome, move.new_path);
            if (move.unsynced) throw *move.unsynced;
            return make_ret();
        },
        [&] { return exception_result(); });
}

}  // namespace orvo::tables
