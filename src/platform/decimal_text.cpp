/*
 * Recognizes plain decimal texts by scanning a fixed grammar, then converts them with from_chars
 * or a digit loop. Texts outside the grammar or range go to the host's float() or int(), so native
 * results appear only where they are certain to match the host's.
 */
#include "platform/decimal_text.hpp"

#include <charconv>
#include <cmath>
#include <system_error>

#include "platform/numbers.hpp"

namespace orvo {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Skips digits from `at`; returns how many there were.
std::size_t digits(std::string_view text, std::size_t& at) {
    std::size_t start = at;
    while (at < text.size() && is_digit(text[at])) ++at;
    return at - start;
}

py::object host_text(std::string_view text) {
    return py::reinterpret_steal<py::object>(
        PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
}

}  // namespace

std::optional<double> plain_decimal_float(std::string_view text) {
    std::size_t at = 0;
    bool negative = false;
    if (at < text.size() && (text[at] == '+' || text[at] == '-')) negative = text[at++] == '-';
    std::size_t number_at = at;
    // Digits on both sides of the point count together, so ".5" and "5." pass while "." alone
    // gives nothing.
    std::size_t mantissa = digits(text, at);
    if (at < text.size() && text[at] == '.') {
        ++at;
        mantissa += digits(text, at);
    }
    if (mantissa == 0) return std::nullopt;
    if (at < text.size() && (text[at] == 'e' || text[at] == 'E')) {
        ++at;
        if (at < text.size() && (text[at] == '+' || text[at] == '-')) ++at;
        // An exponent needs digits: "1e" and "1e+" give nothing.
        if (digits(text, at) == 0) return std::nullopt;
    }
    if (at != text.size()) return std::nullopt;

    double value = 0.0;
    // Conversion starts after the sign, which was consumed above; the sign is applied at the end,
    // so "-0" gives -0.0.
    auto [end, error] = std::from_chars(text.data() + number_at, text.data() + text.size(), value,
                                        std::chars_format::general);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    // Overflow and subnormal results are left to the host.
    if (!std::isfinite(value) || (value != 0.0 && std::fabs(value) < 2.2250738585072014e-308))
        return std::nullopt;
    return negative ? -value : value;
}

std::optional<long long> plain_decimal_int(std::string_view text) {
    std::size_t at = 0;
    bool negative = false;
    if (at < text.size() && (text[at] == '+' || text[at] == '-')) negative = text[at++] == '-';
    std::size_t count = digits(text, at);
    // Eighteen digits stay below 999999999999999999, under the long long maximum, so the loop
    // cannot overflow; leading zeros count too, so a 19-digit "0…01" goes to the host.
    if (count == 0 || count > 18 || at != text.size()) return std::nullopt;
    long long value = 0;
    // The loop starts at the first digit, past any sign.
    for (std::size_t i = text.size() - count; i < text.size(); ++i)
        value = value * 10 + (text[i] - '0');
    return negative ? -value : value;
}

std::optional<std::string_view> ascii_view(py::handle text) {
    PyObject* p = text.ptr();
    // Subclasses of str go to the host, since their conversion may differ.
    if (!PyUnicode_CheckExact(p)) return std::nullopt;
#if PY_VERSION_HEX < 0x030C0000
    if (PyUnicode_READY(p) != 0) throw py::error_already_set();
#endif
    if (!PyUnicode_IS_ASCII(p)) return std::nullopt;
    // The view points into the object's own storage, so it is valid only while the caller keeps
    // that text alive.
    return std::string_view(static_cast<const char*>(PyUnicode_DATA(p)),
                            static_cast<std::size_t>(PyUnicode_GET_LENGTH(p)));
}

py::object ascii_to_float(std::string_view text) {
    if (auto value = plain_decimal_float(text)) return py::float_(*value);
    return host_float(host_text(text));
}

py::object ascii_to_int(std::string_view text) {
    if (auto value = plain_decimal_int(text)) return py::int_(*value);
    return host_int(host_text(text));
}

py::object text_to_float(py::handle text) {
    if (auto ascii = ascii_view(text))
        if (auto value = plain_decimal_float(*ascii)) return py::float_(*value);
    // Non-str values and non-plain texts get the host's own result or its exception.
    return host_float(text);
}

py::object text_to_int(py::handle text) {
    if (auto ascii = ascii_view(text))
        if (auto value = plain_decimal_int(*ascii)) return py::int_(*value);
    return host_int(text);
}

}  // namespace orvo
