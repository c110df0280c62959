/*
 * Sums through its own 28-digit, half-even Context, so the thread's decimal context never rounds
 * it; converted to float only when read.
 */
#include "platform/decimal_sum.hpp"

#include "platform/host.hpp"

namespace orvo {

DecimalSum::DecimalSum() {
    decimal_ = py::reinterpret_borrow<py::object>(cached_attr("decimal", "Decimal"));
    context_ = cached_attr("decimal", "Context")(
        py::arg("prec") = 28, py::arg("rounding") = cached_attr("decimal", "ROUND_HALF_EVEN"));
    sum_ = decimal_(0);
}

void DecimalSum::add(double step) { sum_ = context_.attr("add")(sum_, decimal_(step)); }

double DecimalSum::value() const { return py::float_(sum_).cast<double>(); }

}  // namespace orvo
