// Plain decimal number texts read in C++, where the value is certainly the one the host's
// int() or float() gives; every other text is left to the host, so results and errors stay
// exactly the host's.
#pragma once

#include <pybind11/pybind11.h>

#include <optional>
#include <string_view>

namespace orvo {
namespace py = pybind11;

// [+-]digits[.digits][(e|E)[+-]digits] (at least one digit before the exponent), correctly
// rounded; nothing for any other text (blanks, underscores, "inf"/"nan", non-ASCII digits)
// and for values out of the double's normal range.
std::optional<double> plain_decimal_float(std::string_view text);

// [+-]digits with at most 18 digits; nothing for any other text.
std::optional<long long> plain_decimal_int(std::string_view text);

// float(text) and int(text) of a host value: a plain decimal ASCII text natively, anything
// else by the host's own conversion.
py::object text_to_float(py::handle text);
py::object text_to_int(py::handle text);

// The same for a text given as ASCII characters; the host converts it when it is not plain.
py::object ascii_to_float(std::string_view text);
py::object ascii_to_int(std::string_view text);

// The ASCII characters of a host text, or nothing when it is not a plain (exact) str of
// ASCII characters only.
std::optional<std::string_view> ascii_view(py::handle text);

}  // namespace orvo
