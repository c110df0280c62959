#include "platform/decimal_sum.hpp"

namespace orvo {

DecimalSum::DecimalSum() {
    py::module_ decimal = py::module_::import("decimal");
    decimal_ = decimal.attr("Decimal");
    context_ = decimal.attr("Context")(py::arg("prec") = 28,
                                       py::arg("rounding") = decimal.attr("ROUND_HALF_EVEN"));
    sum_ = decimal_(0);
}

void DecimalSum::add(double step) { sum_ = context_.attr("add")(sum_, decimal_(step)); }

double DecimalSum::value() const { return py::float_(sum_).cast<double>(); }

}  // namespace orvo
