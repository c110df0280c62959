/*
 * Turns a device answer into a host integer: an integer passes through, and anything else goes to
 * parse_decimal_int.
 */
#include "platform/answer_int.hpp"

#include "platform/numbers.hpp"

namespace orvo {

py::object answer_int(py::handle answer) {
    if (PyLong_Check(answer.ptr())) return py::reinterpret_borrow<py::object>(answer);
    return parse_decimal_int(answer);
}

}  // namespace orvo
