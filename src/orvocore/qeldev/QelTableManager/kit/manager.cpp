/*
 * Builds the kit table manager and answers lookups on its table. The constructor reads the default
 * files directory (except in web mode), the LumoField member names and each field's count limit.
 * `table_` maps kit names to records, while `files_` holds a KnownFile per name, each in a
 * capsule. selectLumo stores one name that getLumoInfo falls back on, and failures come back as
 * ERROR_BF_LUMO results that are also logged.
 */
#include <utility>

#include "kit/kit.hpp"
#include "platform/arguments.hpp"
#include "platform/guard.hpp"
#include "platform/host.hpp"
#include "platform/result.hpp"
#include "platform/text_format.hpp"

namespace orvo::tables {

namespace {

// Searches forward (direction 1) over the whole text.
bool contains_char(PyObject* text, Py_UCS4 ch) {
    // PyUnicode_FindChar gives -1 when the character is absent and -2 with a host error set.
    Py_ssize_t at = PyUnicode_FindChar(text, ch, 0, PyUnicode_GET_LENGTH(text), 1);
    if (at == -2) throw py::error_already_set();
    return at >= 0;
}

}  // namespace

// True only for a non-empty text that is a single path component. For example, "kit1" gives true,
// while "", ".", "..", "a/b", "a\\b", a text holding NUL and any non-text give false.
bool is_single_component(py::handle name) {
    PyObject* text = name.ptr();
    if (!PyUnicode_Check(text) || PyUnicode_GET_LENGTH(text) == 0) return false;
    if (PyUnicode_CompareWithASCIIString(text, ".") == 0 ||
        PyUnicode_CompareWithASCIIString(text, "..") == 0)
        return false;
    return !contains_char(text, '/') && !contains_char(text, '\\') && !contains_char(text, 0);
}

LumoManager::LumoManager(py::object devtype, py::object total_ch, py::object /*path*/,
                         py::object num_polar, py::object support_dev, py::object is_web_mode)
    : logger_("LumoTbl"),
      devtype_(std::move(devtype)),
      num_polar_(std::move(num_polar)),
      support_devs_(std::move(support_dev)),
      total_ch_(std::move(total_ch)),
      lumo_name_(py::str("")),
      web_mode_(std::move(is_web_mode)) {
    // In web mode `default_dir_` stays empty, so default_dir() raises AttributeError.
    if (!truthy(web_mode_)) {
        py::object dir = host_attr("orvocore.QelUtils", "_Utils").attr("_get_files_dir")();
        default_dir_ = py::str(host_attr("os", "fspath")(host_attr("pathlib", "Path")(dir)));
    }
    for (auto member : module_attr("LumoField"))
        field_names_.push_back(py::str(member.attr("name")));

    py::object two = py::int_(2);
    // Multiplied with host arithmetic. For example, 4 channels and 2 polarisations give 8, the
    // limit for OFFSET_TX and OFFSET_RX, while SPACING and the steering fields take 2.
    offset_count_ = total_ch_ * num_polar_;
    for (const char* name : {"SPACING", "STEERING_H", "STEERING_V"}) field_limit_[name] = two;
    for (const char* name : {"OFFSET_TX", "OFFSET_RX"}) field_limit_[name] = offset_count_;
}

py::object LumoManager::default_dir() const {
    // The mangled private name matches the AttributeError the host class would give for an unset
    // attribute.
    if (!default_dir_) raise_no_attribute("LumoTableManager", "_LumoTableManager__defaultDir");
    return host_attr("pathlib", "Path")(*default_dir_);
}

py::object LumoManager::fail(const char* msg) const {
    py::object ret = make_ret("ERROR_BF_LUMO", msg);
    logger_.error(py::str(msg));
    return ret;
}

py::object LumoManager::exception_result() const {
    logger_.exception(py::str("exception"));
    return make_ret("ERROR_BF_LUMO", "exception");
}

void LumoManager::remember_file(py::handle name, const KnownFile& file) {
    // The capsule owns a heap copy that its destructor deletes when the entry is replaced or
    // removed.
    py::capsule held(new KnownFile(file),
                     [](void* known) { delete static_cast<KnownFile*>(known); });
    if (PyDict_SetItem(files_.ptr(), name.ptr(), held.ptr()) < 0) throw py::error_already_set();
}

std::optional<KnownFile> LumoManager::file_of(py::handle name) const {
    // Null both when the name is absent and on a lookup error such as an unhashable key.
    PyObject* file = PyDict_GetItemWithError(files_.ptr(), name.ptr());
    if (file == nullptr) {
        PyErr_Clear();  // none, or an unhashable name
        return std::nullopt;
    }
    // Returns a copy, so a later remember_file or forget_file does not change what the caller
    // holds.
    return *py::reinterpret_borrow<py::capsule>(file).get_pointer<KnownFile>();
}

void LumoManager::forget_file(py::handle name) {
    if (PyDict_DelItem(files_.ptr(), name.ptr()) < 0) PyErr_Clear();  // none, or unhashable
}

py::object LumoManager::names_in_table() const { return py::list(table_); }

py::object LumoManager::selectLumo(py::object kitName) {
    // An empty text clears the selection without any table check.
    bool empty = PyUnicode_Check(kitName.ptr()) && PyUnicode_GET_LENGTH(kitName.ptr()) == 0;
    if (!empty) {
        // An unhashable name can be in no table.
        int found = PyDict_Contains(table_.ptr(), kitName.ptr());
        // A lookup error (unhashable name) is cleared and counts as not found.
        if (found < 0) PyErr_Clear();
        if (found != 1) {
            py::str msg = join_texts({py::str("There is NOT matched Lumo name: "), kitName});
            py::object ret = make_ret(ret_code("ERROR_BF_NO_LUMO"), msg);
            logger_.error(msg);
            return ret;
        }
    }
    lumo_name_ = kitName;
    return make_ret();
}

py::object LumoManager::getLumoInfo(py::object kitName, py::object local) {
    py::object ret = make_ret();
    return guarded(
        [&]() -> py::object {
            // The order of precedence is an explicit name, then the whole table when `local` is
            // true, then the selected name. A name missing from the table raises KeyError, which
            // guarded turns into the "getLumoInfo exception" result.
            if (truthy(kitName)) {
                ret.attr("RetData") = table_[kitName];
            } else if (truthy(local)) {
                ret.attr("RetData") = table_;
            } else if (!truthy(lumo_name_)) {
                const char* msg = "Fail to getLumoInfo, please call selectLumo() first";
                ret.attr("RetCode") = ret_code("ERROR_BF_LUMO");
                ret.attr("RetMsg") = msg;
                logger_.error(py::str(msg));
            } else {
                ret.attr("RetData") = table_[lumo_name_];
            }
            return ret;
        },
        [&]() -> py::object {
            ret.attr("RetCode") = ret_code("ERROR_BF_LUMO");
            ret.attr("RetMsg") = "getLumoInfo exception";
            ret.attr("RetData") = py::none();
            logger_.exception(py::str("getLumoInfo exception"));
            return ret;
        });
}

}  // namespace orvo::tables
