// Sequence unpacking as the host's "a, b, c = values" does it.
#pragma once

#include <pybind11/pybind11.h>

#include <cstddef>
#include <vector>

namespace orvo {
namespace py = pybind11;

// The items of an iterable that must hold exactly `count` of them; otherwise the host's
// ValueError ("not enough values to unpack (expected 3, got 2)"), or TypeError when it is not
// iterable.
std::vector<py::object> unpack_exactly(py::handle values, std::size_t count);

}  // namespace orvo
