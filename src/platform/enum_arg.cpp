/*
 * Converts an enumeration argument: a member passes as it is, any host int is looked up by calling
 * the class, and anything else is a TypeError naming the argument, the class and the given type.
 */
#include "platform/enum_arg.hpp"

#include <string>

#include "platform/host.hpp"
#include "platform/text_convert.hpp"

namespace orvo {

py::object enum_arg(py::handle enum_cls, py::handle value, const char* arg_name) {
    if (py::isinstance(value, enum_cls)) return py::reinterpret_borrow<py::object>(value);
    // PyLong_Check accepts bool too, so True is looked up as 1.
    if (PyLong_Check(value.ptr())) return enum_cls(value);
    throw py::type_error(std::string("argument '") + arg_name + "' must be " +
                         utf8_bytes(enum_cls.attr("__name__")) + " or int, not " +
                         type_name(value));
}

}  // namespace orvo
