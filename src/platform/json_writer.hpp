// A native writer of indented JSON text, equal character for character to the host's
// json.dumps(value, indent=indent, ensure_ascii=False), for values made only of exact builtin
// types. With an indent the host's json runs its pure-Python encoder, which is slow on large
// documents; this writer runs no host code while it walks, so nothing can change under it.
#pragma once

#include <pybind11/pybind11.h>

namespace orvo {
namespace py = pybind11;

// The host's json.dumps(value, indent=indent, ensure_ascii=False) text when `value` holds only
// exact dict, list, tuple, str, int, float, bool and None (dict keys: exact str, int, float,
// bool or None), nested no deeper than the writer's own limit. An empty object otherwise (a
// subclass, any other type, a circular reference, an integer the host could not write): the
// caller then asks the host, which gives its own text or error.
py::object json_text_native(py::handle value, int indent);

}  // namespace orvo
