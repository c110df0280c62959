/*
 * Validates and stores one edited antenna-kit record. setLumoInfo checks the argument types and,
 * when no device type is given, checks each field's value count against field_limit_. It then
 * converts the fields to floats and ints. Depending on whether the kit is already in the table and
 * whether it is custom, the record is inserted, merged, renamed or skipped. A custom kit that gets
 * a new name goes through rename_edited, which either forwards the rename through the callback or
 * renames the kit locally through rename_checked.
 */
#include <string>
#include <vector>

#include "kit/kit.hpp"
#include "platform/arguments.hpp"
#include "platform/guard.hpp"
#include "platform/host.hpp"
#include "platform/result.hpp"

namespace orvo::tables {

namespace {

// Each element converted, from a snapshot: a conversion may run host code that edits the list.
template <class Convert>
py::list converted(py::handle values, Convert convert) {
    py::tuple snapshot(py::reinterpret_borrow<py::object>(values));
    // The result has the snapshot's length, and each slot is filled by index.
    py::list out(snapshot.size());
    for (std::size_t i = 0; i < snapshot.size(); ++i) out[i] = convert(snapshot[i]);
    return out;
}

// A list of offsets, or a map from polarisation name to a list of offsets.
py::object converted_offsets(py::handle value) {
    // A list is converted with as_int. Anything else is read as a mapping whose values must each
    // be a list, e.g. {"H": ["1", "2"], "V": ["3"]} becomes {"H": [1, 2], "V": [3]} with the keys
    // kept in order.
    if (PyList_Check(value.ptr())) return converted(value, as_int);
    py::dict out;
    // The items are copied into a list first, so a conversion that edits the mapping cannot
    // disturb the loop.
    for (auto item : py::list(value.attr("items")())) {
        py::tuple pair(py::reinterpret_borrow<py::object>(item));
        require_list(pair[1], "offset");
        out[pair[0]] = converted(pair[1], as_int);
    }
    return out;
}

void require_text(py::handle value, const char* arg_name) {
    // Raises TypeError naming the argument and the actual type, e.g. "argument 'kitName' must be
    // str, not int".
    if (!PyUnicode_Check(value.ptr()))
        throw py::type_error(std::string("argument '") + arg_name + "' must be str, not " +
                             type_name(value));
}

// The host's text form of a list of texts: ['A', 'B'].
py::str listed(const std::vector<const char*>& names) {
    py::list texts;
    for (const char* name : names) texts.append(py::str(name));
    return py::repr(texts);
}

}  // namespace

std::optional<py::object> LumoManager::rename_edited(py::object& kitName, py::object newKitName,
                                                     py::object record, py::object callback) {
    // The forwarded path uses this free stamped name; the local path replaces it with the name
    // rename_checked reports.
    py::object new_name = free_full_name(newKitName);
    py::object ret;
    if (truthy(callback)) {
        // A forwarded rename saves the record stored under the new name; a refused one changes
        // nothing.
        table_[new_name] = record;
        if (auto refusal = removal_refusal(kitName)) {
            // The None default keeps the pop from raising if the entry is already gone.
            table_.attr("pop")(new_name, py::none());
            ret = *refusal;
        } else {
            ret = renameLumo(kitName, new_name, callback);
        }
    } else {
        RenameRequest request = RenameRequest::edit(kitName, newKitName, new_name, record);
        KitRename renamed = rename_checked(request);
        ret = renamed.result;
        new_name = renamed.name;
    }
    // On a failed result, the error is logged, the result is returned and the caller's kitName is
    // left unchanged.
    if (!is_ok(ret)) {
        logger_.error(py::str("Rename file failed"));
        return ret;
    }
    // Only a successful rename changes the caller's kitName, so setLumoInfo reports the kit's new
    // name.
    kitName = new_name;
    return std::nullopt;
}

// For a mapping, the lengths of all its values are summed, e.g. {"H": 4 values, "V": 4 values}
// gives 8. Any other field uses its own length. A field name missing from field_limit_ raises.
bool LumoManager::checkLumoField(py::object field_name, py::object field) {
    py::object limit = field_limit_[field_name];
    if (PyDict_Check(field.ptr())) {
        py::object count = py::int_(0);
        for (auto value : py::reinterpret_steal<py::list>(PyDict_Values(field.ptr())))
            count = count + py::int_(py::len(value));
        if (count.not_equal(limit)) {
            logger_.error("setLumoInfo: Wrong counts:%d of value for dict field: %s", count,
                          field_name);
            return false;
        }
        return true;
    }
    py::int_ count(py::len(field));
    if (count.not_equal(limit)) {
        logger_.error("setLumoInfo: Wrong counts:%d of value for field: %s", count, field_name);
        return false;
    }
    return true;
}

py::object LumoManager::setLumoInfo(py::object kitName, py::object spacing, py::object steeringH,
                                    py::object steeringV, py::object offsetTx, py::object offsetRx,
                                    py::object custom, py::object callback, py::object dev_type,
                                    py::object newKitName) {
    // These type checks run outside guarded, so their TypeError reaches the caller instead of
    // becoming the error result.
    require_text(kitName, "kitName");
    require_list(spacing, "spacing");
    require_list(steeringH, "steeringH");
    require_list(steeringV, "steeringV");

    // Prepared up front, so the field-check failure and the exception fallback return this same
    // object with RetMsg adjusted.
    py::object ret = make_ret("ERROR_BF_LUMO", "Lumo field checking failed");
    return guarded(
        [&]() -> py::object {
            py::dict record;
            record["DEV_TYPE"] = dev_type.is_none() ? devtype_ : dev_type;
            record["TYPE"] = custom;

            // Counts are checked only when dev_type is None; an explicit device type skips every
            // check.
            if (dev_type.is_none()) {
                std::vector<const char*> failed;
                auto check = [&](const char* name, const py::object& field) {
                    bool ok = checkLumoField(py::str(name), field);
                    if (!ok) failed.push_back(name);
                    return ok;
                };
                // The && chain stops at the first bad field among the three, while both offsets
                // are always checked. For example, bad SPACING and OFFSET_RX give "Lumo field
                // checking failed: ['SPACING', 'OFFSET_RX']".
                check("SPACING", spacing) && check("STEERING_H", steeringH) &&
                    check("STEERING_V", steeringV);
                check("OFFSET_TX", offsetTx);
                check("OFFSET_RX", offsetRx);
                if (!failed.empty()) {
                    ret.attr("RetMsg") =
                        py::object(ret.attr("RetMsg")) + py::str(": ") + listed(failed);
                    return ret;
                }
            }

            // A value that cannot be converted raises inside guarded and yields the "exception"
            // result.
            record["SPACING"] = converted(spacing, as_float);
            record["STEERING_H"] = converted(steeringH, as_float);
            record["STEERING_V"] = converted(steeringV, as_float);
            record["OFFSET_TX"] = converted_offsets(offsetTx);
            record["OFFSET_RX"] = converted_offsets(offsetRx);

            bool is_custom = custom.equal(py::int_(1));
            // An unknown name is inserted; a custom kit with a callback gets a stamped free name
            // first.
            if (!table_.contains(kitName)) {
                if (is_custom) {
                    logger_.debug(py::str("Set new Lumo"));
                    if (truthy(callback)) kitName = free_full_name(kitName);
                } else {
                    logger_.debug(py::str("WEB-Orvo loaded official Lumo"));
                }
                table_[kitName] = record;
            } else if (is_custom && newKitName.is_none()) {
                logger_.debug(py::str("Exist the same Lumo -> just update"));
                // update merges the new keys into the stored dict instead of replacing it.
                table_[kitName].attr("update")(record);
            } else if (is_custom) {
                if (auto failure = rename_edited(kitName, newKitName, record, callback))
                    return *failure;
            } else {
                // A duplicate official kit is left untouched, and the call still returns OK with
                // kitName.
                logger_.warning(py::str("Duplicated official Lumo case -> skip it"));
            }
            return make_ret_data(kitName);
        },
        [&]() -> py::object {
            ret.attr("RetMsg") = "exception";
            logger_.exception(py::str("exception"));
            return ret;
        });
}

}  // namespace orvo::tables
