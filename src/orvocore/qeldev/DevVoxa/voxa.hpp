// The up/down-converter box driver Voxa: a host class over the converter module's UDConverter
// whose methods live here.
#pragma once

#include <pybind11/pybind11.h>

#include "platform/logger.hpp"
#include "platform/module_globals.hpp"

namespace orvo::voxa {
namespace py = pybind11;

// The module's globals (UD_SN_TYPE, UD_LO_CONFIG, RspType, ...), read at call time.
const ModuleGlobals& globals();
void set_module(const py::module_& m);

// The class itself, for calls to the base class's implementations.
void set_voxa_class(py::handle cls);
py::handle voxa_class();

// Construction and command table.
void after_base_init(py::object self);
void init_dev_cmd(py::object self);

// Serial numbers of the box and of its converter module.
py::object query_sn(py::object self, py::object sn_type);

// LO configuration.
py::object get_lo_config(py::object self, py::object return_int_value);
py::object set_lo_config(py::object self, py::object config);

void define_voxa_class(py::module_& m);

}  // namespace orvo::voxa
