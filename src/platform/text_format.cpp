/*
 * Turns host values into the texts written in messages. value_text picks the enum "Type.NAME"
 * form, format_float for floats, or str(). format_value encodes that result to UTF-8, and
 * join_texts concatenates through the host's str.join. format_float lays out the shortest
 * round-trip digits from std::to_chars in fixed or exponent form.
 */
#include "platform/text_format.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>

#include "platform/host.hpp"
#include "platform/text_convert.hpp"

namespace orvo {

std::string format_float(double value) {
    if (std::isnan(value)) return "nan";
    if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
    std::string sign = std::signbit(value) ? "-" : "";
    value = std::fabs(value);
    // Zero keeps its sign, so -0.0 gives "-0.0".
    if (value == 0.0) return sign + "0.0";

    // Shortest round-trip digits and exponent, e.g. "2.88e+06".
    char buf[64];
    auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
    std::string sci(buf, res.ptr);
    std::size_t e_pos = sci.find('e');
    std::string digits = sci.substr(0, e_pos);
    // For 2880000.0, to_chars gives "2.88e+06", which yields digits "288" and exponent 6; a single
    // digit such as "1e+16" has no point to drop.
    if (digits.size() > 1) digits.erase(1, 1);  // drop the point
    int exponent = std::atoi(sci.c_str() + e_pos + 1);
    int n = static_cast<int>(digits.size());

    // Exponent form is used outside exponents -4..15: 1e16 has exponent 16 and gives "1e+16", the
    // exponent padded to at least two digits.
    if (exponent < -4 || exponent >= 16) {
        std::string out = sign + digits.substr(0, 1);
        if (n > 1) out += "." + digits.substr(1);
        std::string exp_digits = std::to_string(std::abs(exponent));
        if (exp_digits.size() < 2) exp_digits = "0" + exp_digits;
        return out + "e" + (exponent < 0 ? "-" : "+") + exp_digits;
    }
    // For 2880000.0, point is 7 and n is 3, so four zeros are appended, giving "2880000.0"; for
    // 0.00015, digits "15" and point -3 give "0.00015".
    int point = exponent + 1;  // digits before the decimal point
    if (point <= 0) return sign + "0." + std::string(-point, '0') + digits;
    if (point >= n) return sign + digits + std::string(point - n, '0') + ".0";
    return sign + digits.substr(0, point) + "." + digits.substr(point);
}

py::str value_text(py::handle value) {
    // Resolved once; the module keeps the class alive for the life of the process.
    static PyObject* enum_base = host_attr("enum", "Enum").release().ptr();
    int is_member = PyObject_IsInstance(value.ptr(), enum_base);
    if (is_member < 0) throw py::error_already_set();
    if (is_member == 1) {
        py::object name = value.attr("name");
        // A member whose name is None falls through to the float or str() forms.
        if (!name.is_none())
            return py::str(py::type::of(value).attr("__name__")) + py::str(".") + py::str(name);
    }
    if (PyFloat_Check(value.ptr())) return py::str(format_float(PyFloat_AsDouble(value.ptr())));
    return py::str(value);
}

std::string format_value(py::handle value) { return utf8_bytes(value_text(value)); }

py::str join_texts(std::initializer_list<py::object> parts) {
    py::list texts;
    // Every part passes through str() first, so parts need not be texts.
    for (const py::object& part : parts) texts.append(py::str(part));
    return py::str("").attr("join")(texts);
}

}  // namespace orvo
