/*
 * Builds a kit's file path and CSV text, and saves it. kit_path joins the files directory with
 * "LUMO_<name>.csv", and kit_text writes the name row followed by one row per remaining field name
 * through writeCSVRow. saveLumoFile checks the name, then forwards to the callback or writes the
 * text in one file replacement. It remembers the written file so later deletions and renames act
 * only on that file.
 */
#include "kit/kit.hpp"
#include "platform/arguments.hpp"
#include "platform/atomic_file.hpp"
#include "platform/guard.hpp"
#include "platform/host.hpp"
#include "platform/result.hpp"
#include "platform/text_convert.hpp"
#include "platform/text_format.hpp"

namespace orvo::tables {

py::str LumoManager::kit_path(py::handle kitName) const {
    // Without a files directory (web mode), this raises the AttributeError the host would raise
    // for its private attribute.
    if (!default_dir_) raise_no_attribute("LumoTableManager", "_LumoTableManager__defaultDir");
    // A name such as "a/b" is refused with ValueError before any path is built.
    if (!is_single_component(kitName)) {
        PyErr_Format(PyExc_ValueError, "kit name is not a single file-name component: %R",
                     kitName.ptr());
        throw py::error_already_set();
    }
    // For example, "K1" becomes "LUMO_K1.csv" inside the files directory.
    py::str file = join_texts(
        {py::str("LUMO_"), py::reinterpret_borrow<py::object>(kitName), py::str(".csv")});
    return host_attr("os.path", "join")(*default_dir_, file);
}

void LumoManager::writeCSVRow(py::object writer, py::object table, py::object field) {
    py::object value = table[field];
    py::list row;
    row.append(field);
    // A list gives its cells after the key, a mapping gives its lists flattened, and anything else
    // is one cell. For example, OFFSET_TX {"H": [1, 2], "V": [3, 4]} gives the row
    // OFFSET_TX,1,2,3,4.
    if (PyList_Check(value.ptr())) {
        for (auto cell : py::tuple(value)) row.append(cell);
    } else if (PyDict_Check(value.ptr())) {
        // Per-polarisation offsets: their lists one after the other, in the map's order.
        for (auto list : py::reinterpret_steal<py::list>(PyDict_Values(value.ptr())))
            for (auto cell : py::tuple(py::reinterpret_borrow<py::object>(list))) row.append(cell);
    } else {
        row.append(value);
    }
    writer.attr("writerow")(row);
}

py::str LumoManager::kit_text(py::handle kitName, py::handle record) {
    // Written through the host's csv writer, the whole text before any file is touched.
    py::object buffer = host_attr("io", "StringIO")(py::arg("newline") = "");
    py::object writer = host_attr("csv", "writer")(buffer);
    py::list name_row;
    // field_names_[0] is the name row's key; the other fields come from the record, and a missing
    // one raises KeyError.
    name_row.append(field_names_.at(0));
    name_row.append(kitName);
    writer.attr("writerow")(name_row);
    py::object table = py::reinterpret_borrow<py::object>(record);
    for (std::size_t i = 1; i < field_names_.size(); ++i)
        writeCSVRow(writer, table, field_names_[i]);
    return buffer.attr("getvalue")();
}

py::object LumoManager::saveLumoFile(py::object kitName, py::object callback, py::object check,
                                     py::object context) {
    return guarded(
        [&]() -> py::object {
            if (truthy(check)) {
                // With check set, a None kitName falls back to the selected kit and fails when
                // none is selected.
                if (kitName.is_none()) {
                    if (!truthy(lumo_name_))
                        return fail(
                            "Fail to save, please call selectLumo() first or assign lumo name");
                    kitName = lumo_name_;
                }
                if (!getLumoList(py::bool_(false), py::none()).attr("RetData").contains(kitName)) {
                    py::str msg = join_texts({kitName, py::str(" not exist in list")});
                    py::object ret = make_ret(ret_code("ERROR_BF_LUMO"), msg);
                    logger_.error(msg);
                    return ret;
                }
            }
            if (truthy(callback)) {
                logger_.info(py::str("Forward to saving Lumo"));
                py::object ret =
                    callback(py::arg("func_name") = "saveLumoFile", py::arg("kitName") = kitName,
                             py::arg("check") = false, py::arg("context") = table_[kitName]);
                return is_ok(ret) ? make_ret() : ret;
            }
            py::str path = kit_path(kitName);
            logger_.info("Ready to save %s", path);
            // A given context replaces the stored record as the text to write.
            py::object record = context.is_none() ? py::object(table_[kitName]) : context;
            py::str text = kit_text(kitName, record);
            std::optional<SavedFile> saved = replace_file_utf8(path, text);
            // Only a regular file holding the text is the kit's file.
            if (saved)
                remember_file(kitName, KnownFile{path, saved->link, saved->identity, saved->birth,
                                                 strict_utf8(text)});
            else
                forget_file(kitName);
            return make_ret();
        },
        [&] { return exception_result(); });
}

}  // namespace orvo::tables
