/*
 * Converts between host texts and UTF-8 byte strings so that surrogates survive both ways. encoded
 * tries the host's cached UTF-8 form and falls back to "surrogatepass" encoding. utf8_bytes passes
 * non-texts through str() first, and strict_utf8 lets any encode error propagate. host_text
 * decodes with "surrogatepass" and, failing that, with "surrogateescape".
 */
#include "platform/text_convert.hpp"

namespace orvo {

namespace {
std::string encoded(PyObject* text) {
    // The host's cached UTF-8 form when the text has one (no surrogate): no copy made twice.
    Py_ssize_t size = 0;
    if (const char* utf8 = PyUnicode_AsUTF8AndSize(text, &size))
        return std::string(utf8, static_cast<std::size_t>(size));
    // Only an encode error, meaning a lone surrogate, takes the fallback; any other failure
    // propagates unchanged.
    if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) throw py::error_already_set();
    PyErr_Clear();
    auto raw = py::reinterpret_steal<py::object>(
        PyUnicode_AsEncodedString(text, "utf-8", "surrogatepass"));
    if (!raw) throw py::error_already_set();
    return std::string(PyBytes_AS_STRING(raw.ptr()),
                       static_cast<std::size_t>(PyBytes_GET_SIZE(raw.ptr())));
}
}  // namespace

std::string utf8_bytes(py::handle text) {
    if (PyUnicode_Check(text.ptr())) return encoded(text.ptr());
    py::str form(text);
    return encoded(form.ptr());
}

std::string strict_utf8(py::handle text) {
    if (!PyUnicode_Check(text.ptr())) throw py::type_error("a text was expected");
    Py_ssize_t size = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
    if (!utf8) throw py::error_already_set();
    return std::string(utf8, static_cast<std::size_t>(size));
}

py::str host_text(const std::string& bytes) {
    const auto size = static_cast<Py_ssize_t>(bytes.size());
    // Bytes made by utf8_bytes, encoded surrogates included, decode back to the same text here.
    PyObject* text = PyUnicode_DecodeUTF8(bytes.data(), size, "surrogatepass");
    if (text == nullptr) {
        if (!PyErr_ExceptionMatches(PyExc_UnicodeDecodeError)) throw py::error_already_set();
        PyErr_Clear();
        // Reached only on a decode error: each invalid byte becomes its own surrogate, e.g. byte
        // 0xFF becomes U+DCFF.
        text = PyUnicode_DecodeUTF8(bytes.data(), size, "surrogateescape");
        if (text == nullptr) throw py::error_already_set();
    }
    return py::reinterpret_steal<py::str>(text);
}

}  // namespace orvo
