#include "common/common.hpp"
#include "platform/result.hpp"

namespace orvo::tables {

// Stand-in callbacks an owner can pass while it has no real layout or checks.
void define_placeholders(py::module_& m) {
    m.def("fake_rf_layout", []() { return py::make_tuple(4, 1, 4); });
    m.def(
        "fake_check",
        [](py::object, py::object b, py::object c, py::object d) {
            return make_ret_data(py::make_tuple(b, c, d));
        },
        py::arg("a"), py::arg("b"), py::arg("c"), py::arg("d"));
    m.def(
        "fake_ic_check", [](py::object, py::object, py::object c) { return make_ret_data(c); },
        py::arg("a"), py::arg("b"), py::arg("c"));
}

}  // namespace orvo::tables
