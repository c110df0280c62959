/*
 * Removes kits. removal_refusal refuses a kit that getLumoList does not report or whose TYPE is
 * not 1. deleteLumoInfo, when check is set, runs that refusal and pops the kit from the table. It
 * then either forwards to the callback or deletes the kit's file locally. Locally, the remembered
 * file is held through a FileChange when its path matches, so a file that another process has
 * changed since is not removed.
 */
#include <cerrno>
#include <optional>

#include "kit/kit.hpp"
#include "platform/arguments.hpp"
#include "platform/atomic_file.hpp"
#include "platform/guard.hpp"
#include "platform/host.hpp"
#include "platform/known_file.hpp"
#include "platform/os_calls.hpp"
#include "platform/result.hpp"
#include "platform/text_format.hpp"

namespace orvo::tables {

std::optional<py::object> LumoManager::removal_refusal(py::handle kitName) {
    py::object name = py::reinterpret_borrow<py::object>(kitName);
    const char* reason = nullptr;
    if (!getLumoList(py::bool_(false), py::none()).attr("RetData").contains(name))
        reason = " not exist in list";
    else if (py::object(table_[name]["TYPE"]).not_equal(py::int_(1)))
        reason = " must be customized Lumo for deletion";
    if (reason == nullptr) return std::nullopt;
    // The message is the kit name followed by the reason, e.g. "K1 not exist in list".
    py::str msg = join_texts({name, py::str(reason)});
    py::object ret = make_ret(ret_code("ERROR_BF_LUMO"), msg);
    logger_.error(msg);
    return ret;
}

py::object LumoManager::deleteLumoInfo(py::object kitName, py::object callback, py::object check) {
    return guarded(
        [&]() -> py::object {
            if (truthy(check)) {
                if (auto refusal = removal_refusal(kitName)) return *refusal;
                table_.attr("pop")(kitName);
            }
            if (truthy(callback)) {
                logger_.info(py::str("Forward to deleting Lumo"));
                // check=false is passed because the check, when requested, was already made here.
                return callback(py::arg("func_name") = "deleteLumoInfo",
                                py::arg("kitName") = kitName, py::arg("check") = false);
            }
            py::str path = kit_path(kitName);
            // The kit's own file goes only as it was read or last written, under its lock; a
            // file of the kit's name that this manager never had goes by its name.
            std::optional<FileChange> change;
            std::optional<KnownFile> known = file_of(kitName);
            // The lock is taken only when the remembered file is the one at the computed path.
            if (known && known->path.equal(path)) {
                change = FileChange::begin(*known, WaitBudget(lock_wait));
                // When the remembered file cannot be taken as it was read or written, nothing is
                // removed and ENOENT is raised.
                if (!change)
                    raise_os_error(ENOENT, "renamed, removed or changed by another process", path);
            }
            remove_file(path);
            // The remembered file is dropped so a later save or rename starts from scratch.
            forget_file(kitName);
            logger_.info("Deleted %s", path);
            return make_ret();
        },
        [&] { return exception_result(); });
}

}  // namespace orvo::tables
