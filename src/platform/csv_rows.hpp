// Rows of a CSV text stream as the host's csv.reader (default dialect) gives them: plain lines
// split in C++, every other line by the host's reader.
#pragma once

#include <pybind11/pybind11.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvo {
namespace py = pybind11;

// One row; field 0 is its key, fields 1, 2, ... follow it. A missing field is an IndexError.
class CsvRow {
  public:
    std::size_t size() const { return native_ ? views_.size() : host_size_; }
    // The key as ASCII characters; nothing for a key that is not ASCII (no known key is).
    std::optional<std::string_view> key() const;

    py::object text(std::size_t n) const;  // field n as the host text csv.reader gives
    py::object to_float(std::size_t n) const;
    py::object to_int(std::size_t n) const;
    // The field's value as a C++ number when it is a plain decimal text; else nothing.
    std::optional<double> plain_float(std::size_t n) const;
    std::optional<long long> plain_int(std::size_t n) const;
    // prefix + field n, as a host text.
    py::object prefixed(const char* prefix, std::size_t n) const;
    // Field n's ASCII characters (native rows only), checked like text().
    std::optional<std::string_view> ascii(std::size_t n) const;

  private:
    friend class CsvRows;
    void check(std::size_t n) const;

    bool native_ = false;
    py::object line_;  // a native row's line, which the views point into
    std::vector<std::string_view> views_;
    py::list host_;  // a host row
    std::size_t host_size_ = 0;
};

class CsvRows {
  public:
    // Rows of a text stream (any iterable of lines); NUL characters are dropped first.
    explicit CsvRows(py::handle stream);
    // The next row into `row`; false at the end of the stream.
    bool next(CsvRow& row);

  private:
    py::object lines_;
    py::object without_nul_;  // the host reader's line filter
    std::size_t field_limit_;
};

}  // namespace orvo
