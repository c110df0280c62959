/*
 * Builds one fixed calibration table and publishes it as the module attribute quillet_cali. Small
 * helpers turn C++ initializer lists into host lists of floats or ints, pair values under HORIZON
 * and VERTICAL, and build per-arm dicts. The table is built once, when define_quillet_cali runs.
 * Every reader therefore gets that same dict object, and a change made through one reference shows
 * through all of them.
 */
#include <initializer_list>

#include "common/common.hpp"

namespace orvo::tables {

namespace {

py::list floats(std::initializer_list<double> values) {
    py::list out;
    for (double v : values) out.append(py::float_(v));
    return out;
}

py::list ints(std::initializer_list<int> values) {
    py::list out;
    for (int v : values) out.append(py::int_(v));
    return out;
}

py::dict per_polarisation(py::object horizon, py::object vertical) {
    py::dict out;
    out["HORIZON"] = horizon;
    out["VERTICAL"] = vertical;
    return out;
}

// Each arm gets a four-zero OFFSET list, a COMDR float list and an ELEDR float. Every call makes a
// fresh OFFSET list, so no two arms share one.
py::dict arm(std::initializer_list<double> comdr, double eledr) {
    py::dict out;
    out["OFFSET"] = ints({0, 0, 0, 0});
    out["COMDR"] = floats(comdr);
    out["ELEDR"] = py::float_(eledr);
    return out;
}

}  // namespace

// Calibration of the one IC group of the per-polarisation series, which has no file.
void define_quillet_cali(py::module_& m) {
    py::dict dr;
    dr["TX"] = per_polarisation(floats({-9.5, 5.0}), floats({-8.0, 7.0}));
    dr["RX"] = per_polarisation(floats({-5.0, 10.0}), floats({-6.0, 9.0}));

    py::dict tc;
    tc["TEMPADC"] = py::int_(37);
    tc["HORIZON"] = ints({8, 3, 2, 11});
    tc["VERTICAL"] = ints({8, 3, 2, 11});

    py::dict board;
    board["TC"] = tc;
    board["TX"] = per_polarisation(arm({-9.5, -2.0}, 7.0), arm({-8.0, -0.5}, 7.5));
    board["RX"] = per_polarisation(arm({-5.0, 2.5}, 4.0), arm({-6.0, 1.5}, 5.5));

    py::dict table;
    table["VER"] = "3.0.0";
    table["SN"] = "K7395M482-28";
    table["FCENTER"] = py::int_(28);
    table["DR"] = dr;
    table["BOARD_1"] = board;
    m.attr("quillet_cali") = table;
}

}  // namespace orvo::tables
