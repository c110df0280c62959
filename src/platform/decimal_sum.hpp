// A running sum in the host's decimal arithmetic, for elapsed times that must not drift.
#pragma once

#include <pybind11/pybind11.h>

namespace orvo {
namespace py = pybind11;

// Starts at 0; every sum is rounded to 28 significant digits, ties to even, whatever decimal
// context the calling thread has set.
class DecimalSum {
  public:
    DecimalSum();

    // Adds the exact value of the double `step` (0.3 adds 0.29999999999999998889...).
    void add(double step);

    // The sum as the nearest double.
    double value() const;

  private:
    py::object decimal_;
    py::object context_;
    py::object sum_;
};

}  // namespace orvo
