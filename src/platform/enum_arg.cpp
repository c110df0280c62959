#include "platform/enum_arg.hpp"

#include <string>

#include "platform/host.hpp"

namespace orvo {

py::object enum_arg(py::handle enum_cls, py::handle value, const char* arg_name) {
    if (py::isinstance(value, enum_cls)) return py::reinterpret_borrow<py::object>(value);
    if (PyLong_Check(value.ptr())) return enum_cls(value);
    throw py::type_error(std::string("argument '") + arg_name + "' must be " +
                         py::str(enum_cls.attr("__name__")).cast<std::string>() + " or int, not " +
                         type_name(value));
}

}  // namespace orvo
