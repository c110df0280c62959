#include "kit/kit.hpp"
#include "platform/arguments.hpp"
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
            host_attr("os", "remove")(path);
            logger_.info("Deleted %s", path);
            return make_ret();
        },
        [&] { return exception_result(); });
}

py::object LumoManager::renameLumo(py::object oldName, py::object newName, py::object callback) {
    logger_.debug(py::str("Rename Lumo -> delete old then add new one"));
    // A remote owner receives the deletion first, then the save that carries the record.
    if (truthy(callback)) {
        py::object ret = deleteLumoInfo(oldName, callback, py::bool_(true));
        if (!is_ok(ret)) return ret;
        return saveLumoFile(newName, callback, py::bool_(false), py::none());
    }
    return rename_local(oldName, newName, py::none());
}

py::object LumoManager::rename_local(py::object oldName, py::object newName, py::object old_path) {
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
            return make_ret();
        },
        [&] { return exception_result(); });
    if (!is_ok(ret)) return ret;

    // The kit stays under its old name, in the table and on disk, until its new file is written.
    ret = saveLumoFile(newName, py::none(), py::bool_(false), py::none());
    if (!is_ok(ret)) return ret;
    return guarded(
        [&]() -> py::object {
            // Under the same name or path the new kit has already taken the old one's place.
            if (!oldName.equal(newName)) table_.attr("pop")(oldName);
            if (!old_path.equal(kit_path(newName))) {
                host_attr("os", "remove")(old_path);
                logger_.info("Deleted %s", old_path);
            }
            return make_ret();
        },
        [&] { return exception_result(); });
}

}  // namespace orvo::tables
