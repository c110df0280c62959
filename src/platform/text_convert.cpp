#include "platform/text_convert.hpp"

namespace orvo {

namespace {
std::string encoded(PyObject* text) {
    PyObject* raw = PyUnicode_AsEncodedString(text, "utf-8", "surrogateescape");
    if (raw == nullptr) {
        if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) throw py::error_already_set();
        PyErr_Clear();
        raw = PyUnicode_AsEncodedString(text, "utf-8", "surrogatepass");
        if (raw == nullptr) throw py::error_already_set();
    }
    auto bytes = py::reinterpret_steal<py::bytes>(raw);
    return std::string(PyBytes_AS_STRING(raw), static_cast<std::size_t>(PyBytes_GET_SIZE(raw)));
}
}  // namespace

std::string utf8_bytes(py::handle text) {
    if (PyUnicode_Check(text.ptr())) return encoded(text.ptr());
    py::str form(text);
    return encoded(form.ptr());
}

py::str host_text(const std::string& bytes) {
    PyObject* text = PyUnicode_DecodeUTF8(bytes.data(), static_cast<Py_ssize_t>(bytes.size()),
                                          "surrogateescape");
    if (text == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(text);
}

}  // namespace orvo
