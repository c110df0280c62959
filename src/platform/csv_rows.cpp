/*
 * Reads rows from an iterable of lines. Each exact ASCII str line has its NUL characters removed
 * and is split natively into views that row.line_ keeps alive. Every other line goes to a
 * csv.reader built over that line chained with the rest of the same iterator, so lines the reader
 * takes for a quoted field spanning lines are consumed from the stream. CsvRow answers field
 * queries from either form, making host texts and numbers from the views only when asked.
 */
#include "platform/csv_rows.hpp"

#include <cstring>

#include "platform/csv_line.hpp"
#include "platform/decimal_text.hpp"
#include "platform/host.hpp"

namespace orvo {

namespace {

// The views hold ASCII only, so decoding them as UTF-8 gives the same characters.
py::object ascii_text(std::string_view text) {
    PyObject* out = PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
    if (out == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(out);
}

py::object steal(PyObject* p) {
    if (p == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(p);
}

}  // namespace

void CsvRow::check(std::size_t n) const {
    // Numbered as the fields after the key, as a row without its key would number them.
    if (n >= size()) throw py::index_error("row has no field " + std::to_string(n - 1));
}

std::optional<std::string_view> CsvRow::key() const {
    // No bounds check here; a host row's key is given only when its text is ASCII.
    if (native_) return views_[0];
    return ascii_view(host_[0]);
}

std::optional<std::string_view> CsvRow::ascii(std::size_t n) const {
    check(n);
    // Host rows give nothing here even when their field is ASCII.
    if (native_) return views_[n];
    return std::nullopt;
}

py::object CsvRow::text(std::size_t n) const {
    check(n);
    if (native_) return ascii_text(views_[n]);
    return host_[n];
}

std::optional<double> CsvRow::plain_float(std::size_t n) const {
    check(n);
    if (native_) return plain_decimal_float(views_[n]);
    // A host row's field is still read natively when it is plain ASCII text.
    if (auto view = ascii_view(host_[n])) return plain_decimal_float(*view);
    return std::nullopt;
}

std::optional<long long> CsvRow::plain_int(std::size_t n) const {
    check(n);
    if (native_) return plain_decimal_int(views_[n]);
    if (auto view = ascii_view(host_[n])) return plain_decimal_int(*view);
    return std::nullopt;
}

py::object CsvRow::to_float(std::size_t n) const {
    check(n);
    if (native_) return ascii_to_float(views_[n]);
    return text_to_float(host_[n]);
}

py::object CsvRow::to_int(std::size_t n) const {
    check(n);
    if (native_) return ascii_to_int(views_[n]);
    return text_to_int(host_[n]);
}

py::object CsvRow::prefixed(const char* prefix, std::size_t n) const {
    check(n);
    if (native_) {
        std::string out(prefix);
        out.append(views_[n]);
        return ascii_text(out);
    }
    // Host texts joined by the host: every character survives, lone surrogates too.
    return steal(PyUnicode_Concat(interned(prefix).ptr(), py::object(host_[n]).ptr()));
}

// The field limit is read once here and is the one the native split uses for every later line.
CsvRows::CsvRows(py::handle stream)
    : lines_(steal(PyObject_GetIter(stream.ptr()))),
      without_nul_(py::cpp_function(
          [](py::str line) { return line.attr("replace")(py::str("\0", 1), ""); })),
      field_limit_(cached_attr("csv", "field_size_limit")().cast<std::size_t>()) {}

bool CsvRows::next(CsvRow& row) {
    PyObject* next = PyIter_Next(lines_.ptr());
    if (next == nullptr) {
        if (PyErr_Occurred()) throw py::error_already_set();
        return false;
    }
    py::object line = py::reinterpret_steal<py::object>(next);
    if (auto ascii = ascii_view(line)) {
        // NULs are removed by replacement, which makes a new object, so the view is taken again;
        // the old one pointed into the discarded line.
        if (std::memchr(ascii->data(), '\0', ascii->size()) != nullptr) {
            line =
                steal(PyUnicode_Replace(line.ptr(), py::str("\0", 1).ptr(), py::str("").ptr(), -1));
            ascii = ascii_view(line);
        }
        if (split_plain_csv_line(*ascii, field_limit_, row.views_)) {
            row.native_ = true;
            // Keeping the line keeps the views valid; the empty host list drops any earlier host
            // row.
            row.line_ = line;
            row.host_ = py::list();
            return true;
        }
    }
    // The host's reader takes this line and, for a quoted field spanning lines, the next ones.
    py::list first;
    first.append(line);
    py::object rest = cached_attr("builtins", "map")(
        without_nul_, cached_attr("itertools", "chain")(first, lines_));
    py::object reader = cached_attr("csv", "reader")(rest);
    PyObject* fields = PyIter_Next(reader.ptr());
    // No row from the reader means the stream has ended.
    if (fields == nullptr) {
        if (PyErr_Occurred()) throw py::error_already_set();
        return false;
    }
    row.native_ = false;
    row.views_.clear();
    row.line_ = py::none();
    row.host_ = py::reinterpret_steal<py::list>(fields);
    // The length is stored once so size() needs no host call.
    row.host_size_ = py::len(row.host_);
    return true;
}

}  // namespace orvo
