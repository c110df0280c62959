/*
 * Mirrors the host's fixed-count unpacking. Items are pulled one at a time, and the "too many"
 * error is raised at item count+1, so an endless iterator still ends.
 */
#include "platform/unpack.hpp"

#include <string>

namespace orvo {

std::vector<py::object> unpack_exactly(py::handle values, std::size_t count) {
    std::vector<py::object> out;
    for (auto value : py::iter(values)) {
        if (out.size() == count)
            throw py::value_error("too many values to unpack (expected " + std::to_string(count) +
                                  ")");
        // The borrowed handle is turned into an owning reference so the item outlives this loop
        // step.
        out.push_back(py::reinterpret_borrow<py::object>(value));
    }
    if (out.size() < count)
        throw py::value_error("not enough values to unpack (expected " + std::to_string(count) +
                              ", got " + std::to_string(out.size()) + ")");
    return out;
}

}  // namespace orvo
