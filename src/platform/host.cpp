#include "platform/host.hpp"

#include <functional>
#include <string_view>
#include <unordered_map>
#include <utility>

namespace orvo {

namespace {

// Process-wide caches, filled and read with the GIL held, found without building a key text.
// Their host objects are never released: the modules hold them anyway, and nothing may run at
// interpreter exit.

// Name -> interned text; the key views the text's own characters, kept alive by the cache.
std::unordered_map<std::string_view, PyObject*>& interned_names() {
    static auto* cache = new std::unordered_map<std::string_view, PyObject*>();
    return *cache;
}

// (interned module or enumeration name, interned attribute name) -> value.
using PairKey = std::pair<PyObject*, PyObject*>;
struct PairHash {
    std::size_t operator()(const PairKey& key) const {
        return std::hash<PyObject*>()(key.first) * 31 + std::hash<PyObject*>()(key.second);
    }
};
using PairCache = std::unordered_map<PairKey, PyObject*, PairHash>;

PairCache& cached_values() {
    static auto* cache = new PairCache();
    return *cache;
}

PairCache& public_members() {
    static auto* cache = new PairCache();
    return *cache;
}

// Keeps the first value stored under `key`; the value resolved by a second caller is dropped.
PyObject* remember(PairCache& cache, const PairKey& key, py::object value) {
    auto [at, inserted] = cache.emplace(key, value.ptr());
    if (inserted) value.release();
    return at->second;
}

}  // namespace

py::handle interned(const char* name) {
    auto& cache = interned_names();
    auto at = cache.find(std::string_view(name));
    if (at != cache.end()) return at->second;
    PyObject* text = PyUnicode_InternFromString(name);
    if (text == nullptr) throw py::error_already_set();
    Py_ssize_t size = 0;
    const char* chars = PyUnicode_AsUTF8AndSize(text, &size);
    if (chars == nullptr) {
        Py_DECREF(text);
        throw py::error_already_set();
    }
    auto [kept, inserted] =
        cache.emplace(std::string_view(chars, static_cast<std::size_t>(size)), text);
    if (!inserted) Py_DECREF(text);
    return kept->second;
}

py::object host_attr(const char* module, const char* name) {
    PyObject* loaded = PyDict_GetItemWithError(PyImport_GetModuleDict(), interned(module).ptr());
    if (loaded == nullptr && PyErr_Occurred()) throw py::error_already_set();
    if (loaded != nullptr && PyModule_CheckExact(loaded)) {
        PyObject* value = PyDict_GetItemWithError(PyModule_GetDict(loaded), interned(name).ptr());
        if (value != nullptr) return py::reinterpret_borrow<py::object>(value);
        if (PyErr_Occurred()) throw py::error_already_set();
    }
    // Not loaded yet, not a plain module, or no such global: the import system and getattr
    // decide (module __getattr__, the host's own errors).
    return py::module_::import(module).attr(name);
}

py::handle cached_attr(const char* module, const char* name) {
    PairKey key(interned(module).ptr(), interned(name).ptr());
    PairCache& cache = cached_values();
    auto at = cache.find(key);
    if (at != cache.end()) return at->second;
    return remember(cache, key, host_attr(module, name));
}

py::object public_member(const char* enum_name, const char* member) {
    PairKey key(interned(enum_name).ptr(), interned(member).ptr());
    PairCache& cache = public_members();
    auto at = cache.find(key);
    if (at != cache.end()) return py::reinterpret_borrow<py::object>(at->second);
    py::object value = host_attr("orvocore.QelPublic", enum_name).attr(member);
    return py::reinterpret_borrow<py::object>(remember(cache, key, value));
}

py::object enum_member(py::handle enum_cls, py::handle value) {
    if (Py_TYPE(enum_cls.ptr()) ==
        reinterpret_cast<PyTypeObject*>(cached_attr("enum", "EnumMeta").ptr())) {
        PyObject* map =
            PyDict_GetItemWithError(reinterpret_cast<PyTypeObject*>(enum_cls.ptr())->tp_dict,
                                    interned("_value2member_map_").ptr());
        if (map != nullptr && PyDict_CheckExact(map)) {
            PyObject* member = PyDict_GetItemWithError(map, value.ptr());
            if (member != nullptr) return py::reinterpret_borrow<py::object>(member);
        }
        PyErr_Clear();  // an unhashable value: the host's call decides
    }
    return enum_cls(value);
}

std::string type_name(py::handle value) {
    return py::str(py::type::of(value).attr("__name__")).cast<std::string>();
}

py::object as_method(const py::cpp_function& fn) {
    PyObject* method = PyInstanceMethod_New(fn.ptr());
    if (method == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(method);
}

}  // namespace orvo
