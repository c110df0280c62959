// Table-module common: shared enumerations, the built-in per-polarisation table, the remote
// table store, the delta-frequency table and the placeholder callbacks.
#pragma once

#include <pybind11/pybind11.h>

#include "common/table_db.hpp"

namespace orvo::tables {
namespace py = pybind11;

inline constexpr const char* kModuleName = "orvocore.qeldev.QelTableManager";

// Each adds its names to the module; module.cpp calls them in the fixed load order.
void define_beam_table_enums(py::module_& m);  // BTModeFilter, BTSetOption, BTField, BTBeamField
void define_quillet_cali(py::module_& m);
void define_lumo_field(py::module_& m);
void define_delta_freq_table(py::module_& m);
void define_table_db(py::module_& m);  // QelTableDBError, _QelTableDB
void define_placeholders(py::module_& m);

// An attribute of the loaded table module (its enumerations, its exception class).
py::object module_attr(const char* name);

}  // namespace orvo::tables
