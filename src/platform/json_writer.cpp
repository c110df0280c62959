#include "platform/json_writer.hpp"

#include <charconv>
#include <cmath>
#include <string>
#include <vector>

namespace orvo {

namespace {

// Deeper documents go to the host, which gives its own text or RecursionError.
constexpr int max_depth = 200;

// Declines the whole document: the caller hands it to the host.
struct Declined {};

class Writer {
  public:
    explicit Writer(int indent) : indent_(indent > 0 ? indent : 0) {}

    // Appends the text of `value` (nesting level `level`) to out_.
    void value(PyObject* value, int level) {
        if (value == Py_None) {
            out_ += "null";
        } else if (value == Py_True) {
            out_ += "true";
        } else if (value == Py_False) {
            out_ += "false";
        } else if (PyUnicode_CheckExact(value)) {
            text(value);
        } else if (PyLong_CheckExact(value)) {
            integer(value);
        } else if (PyFloat_CheckExact(value)) {
            real(PyFloat_AS_DOUBLE(value));
        } else if (PyList_CheckExact(value) || PyTuple_CheckExact(value)) {
            array(value, level);
        } else if (PyDict_CheckExact(value)) {
            object(value, level);
        } else {
            throw Declined{};
        }
    }

    // The document as a host text. Lone surrogates were written as three-byte sequences and
    // come back as the same single code points.
    py::object finish() const {
        PyObject* text = PyUnicode_DecodeUTF8(out_.data(), static_cast<Py_ssize_t>(out_.size()),
                                              surrogates_ ? "surrogatepass" : nullptr);
        if (text == nullptr) throw py::error_already_set();
        return py::reinterpret_steal<py::object>(text);
    }

  private:
    // The containers being written, outermost first, each held while it is walked.
    std::vector<py::object> open_;
    std::string out_;
    int indent_;
    bool surrogates_ = false;

    void enter(PyObject* container, int level) {
        if (level >= max_depth) throw Declined{};
        for (const py::object& open : open_)
            if (open.ptr() == container) throw Declined{};  // circular: the host's error
        open_.push_back(py::reinterpret_borrow<py::object>(container));
    }

    void newline(int level) {
        out_ += '\n';
        out_.append(static_cast<size_t>(level) * static_cast<size_t>(indent_), ' ');
    }

    void array(PyObject* list, int level) {
        bool is_list = PyList_CheckExact(list);
        Py_ssize_t size = is_list ? PyList_GET_SIZE(list) : PyTuple_GET_SIZE(list);
        if (size == 0) {
            out_ += "[]";
            return;
        }
        enter(list, level);
        out_ += '[';
        // Nothing here runs host code, yet the length is read again at every step.
        for (Py_ssize_t i = 0; i < (is_list ? PyList_GET_SIZE(list) : size); ++i) {
            if (i > 0) out_ += ',';
            newline(level + 1);
            py::object item = py::reinterpret_borrow<py::object>(
                is_list ? PyList_GET_ITEM(list, i) : PyTuple_GET_ITEM(list, i));
            value(item.ptr(), level + 1);
        }
        newline(level);
        out_ += ']';
        open_.pop_back();
    }

    void object(PyObject* dict, int level) {
        if (PyDict_GET_SIZE(dict) == 0) {
            out_ += "{}";
            return;
        }
        enter(dict, level);
        out_ += '{';
        Py_ssize_t pos = 0;
        PyObject* key = nullptr;
        PyObject* item = nullptr;
        bool first = true;
        while (PyDict_Next(dict, &pos, &key, &item)) {
            py::object held_key = py::reinterpret_borrow<py::object>(key);
            py::object held_item = py::reinterpret_borrow<py::object>(item);
            if (!first) out_ += ',';
            first = false;
            newline(level + 1);
            key_text(key);
            out_ += ": ";
            value(item, level + 1);
        }
        newline(level);
        out_ += '}';
        open_.pop_back();
    }

    // A key as the host writes it: a text as itself, a number, true, false or null as its
    // JSON text, in quotes.
    void key_text(PyObject* key) {
        if (PyUnicode_CheckExact(key)) {
            text(key);
            return;
        }
        out_ += '"';
        if (key == Py_True) {
            out_ += "true";
        } else if (key == Py_False) {
            out_ += "false";
        } else if (key == Py_None) {
            out_ += "null";
        } else if (PyLong_CheckExact(key)) {
            integer(key);
        } else if (PyFloat_CheckExact(key)) {
            real(PyFloat_AS_DOUBLE(key));
        } else {
            throw Declined{};
        }
        out_ += '"';
    }

    void integer(PyObject* number) {
        int overflow = 0;
        long long small = PyLong_AsLongLongAndOverflow(number, &overflow);
        if (overflow == 0) {
            if (small == -1 && PyErr_Occurred()) throw py::error_already_set();
            char digits[24];
            auto end = std::to_chars(digits, digits + sizeof digits, small).ptr;
            out_.append(digits, end);
            return;
        }
        // int's own repr: no host code; it fails past the host's digit limit, where the host
        // gives its own error.
        PyObject* text = PyLong_Type.tp_repr(number);
        if (text == nullptr) {
            PyErr_Clear();
            throw Declined{};
        }
        py::object held = py::reinterpret_steal<py::object>(text);
        Py_ssize_t size = 0;
        const char* ascii = PyUnicode_AsUTF8AndSize(text, &size);
        if (ascii == nullptr) throw py::error_already_set();
        out_.append(ascii, static_cast<size_t>(size));
    }

    // float.__repr__, with the host json's spellings of the values JSON lacks.
    void real(double number) {
        if (std::isnan(number)) {
            out_ += "NaN";
        } else if (std::isinf(number)) {
            out_ += number > 0 ? "Infinity" : "-Infinity";
        } else {
            char* repr = PyOS_double_to_string(number, 'r', 0, Py_DTSF_ADD_DOT_0, nullptr);
            if (repr == nullptr) throw py::error_already_set();
            out_ += repr;
            PyMem_Free(repr);
        }
    }

    void escaped(Py_UCS4 c) {
        static const char hex[] = "0123456789abcdef";
        switch (c) {
            case '"':
                out_ += "\\\"";
                return;
            case '\\':
                out_ += "\\\\";
                return;
            case '\n':
                out_ += "\\n";
                return;
            case '\r':
                out_ += "\\r";
                return;
            case '\t':
                out_ += "\\t";
                return;
            case '\b':
                out_ += "\\b";
                return;
            case '\f':
                out_ += "\\f";
                return;
            default:
                out_ += "\\u00";
                out_ += hex[c >> 4];
                out_ += hex[c & 0xf];
        }
    }

    static bool needs_escape(Py_UCS4 c) { return c < 0x20 || c == '"' || c == '\\'; }

    void utf8(Py_UCS4 c) {
        if (c < 0x800) {
            out_ += static_cast<char>(0xc0 | (c >> 6));
        } else {
            if (c < 0x10000) {
                if (c >= 0xd800 && c <= 0xdfff) surrogates_ = true;
                out_ += static_cast<char>(0xe0 | (c >> 12));
            } else {
                out_ += static_cast<char>(0xf0 | (c >> 18));
                out_ += static_cast<char>(0x80 | ((c >> 12) & 0x3f));
            }
            out_ += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
        }
        out_ += static_cast<char>(0x80 | (c & 0x3f));
    }

    // A text in quotes, escaped as the host's ensure_ascii=False encoder does: quote,
    // backslash and control characters; everything else as it is.
    void text(PyObject* str) {
#if PY_VERSION_HEX < 0x030C0000
        if (PyUnicode_READY(str) < 0) throw py::error_already_set();
#endif
        Py_ssize_t size = PyUnicode_GET_LENGTH(str);
        out_ += '"';
        if (PyUnicode_IS_ASCII(str)) {
            const char* chars = static_cast<const char*>(PyUnicode_DATA(str));
            Py_ssize_t run = 0;  // start of the characters not yet written
            for (Py_ssize_t i = 0; i < size; ++i) {
                auto c = static_cast<unsigned char>(chars[i]);
                if (!needs_escape(c)) continue;
                out_.append(chars + run, static_cast<size_t>(i - run));
                escaped(c);
                run = i + 1;
            }
            out_.append(chars + run, static_cast<size_t>(size - run));
        } else {
            int kind = PyUnicode_KIND(str);
            const void* data = PyUnicode_DATA(str);
            for (Py_ssize_t i = 0; i < size; ++i) {
                Py_UCS4 c = PyUnicode_READ(kind, data, i);
                if (c >= 0x80)
                    utf8(c);
                else if (needs_escape(c))
                    escaped(c);
                else
                    out_ += static_cast<char>(c);
            }
        }
        out_ += '"';
    }
};

}  // namespace

py::object json_text_native(py::handle value, int indent) {
    Writer writer(indent);
    try {
        writer.value(value.ptr(), 0);
    } catch (const Declined&) {
        return py::object();
    }
    return writer.finish();
}

}  // namespace orvo
