// The up/down-converter driver UDConverter: a host class over Device whose methods live here.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

#include "platform/logger.hpp"

namespace orvo::converter {
namespace py = pybind11;

// Module-level names, looked up at call time like the host's module globals.
void set_module_name(const std::string& full_name);
py::object bound(const char* name);
// The last dot-separated part of the module name ("DevConverter"), for the init lines.
const std::string& module_short_name();

// The class itself, for calls to the base class's implementations.
void set_converter_class(py::handle cls);
py::handle converter_class();

// The fields of a text answer split at every ","; an answer that is no text is a TypeError.
py::list answer_fields(py::handle answer);

// Construction, command table and device structures.
py::dict min_max(py::object min, py::object max);  // a {"min": ..., "max": ...} range entry
void after_base_init(py::object self);
void init_dev_cmd(py::object self);
void init_dev_struct(py::object self);

// Frequency capability and available range.
py::object get_ud_freq_limit(py::object self);
py::object get_ud_freq_range(py::object self);

// State queries and the decoding of firmware state codes.
py::object transform_fw_state(py::object self, py::object value);
py::object convert_ud_state(py::object self, py::object state);
py::object get_ud_state(py::object self, py::object item, py::object return_int_state);

// LO frequency.
py::object set_ud_freq(py::object self, py::object freq_ud, py::object freq_rf, py::object freq_if,
                       py::object bandwidth, py::object force_send);
py::object send_ud_freq_cmd(py::object self, py::object freq_ud, py::object freq_rf,
                            py::object freq_if, py::object force_send);
py::object get_ud_freq(py::object self);
py::object get_injection_lo(py::object self, py::object freq_rf, py::object freq_if);
py::object get_recommend_lo(py::object self, py::object freq_rf, py::object freq_if,
                            py::object bandwidth);

// Harmonic check of an IF against the windows around LO/8, LO/4, LO/2 and LO.
py::object get_harmonic(py::object self, py::object freq_ud, py::object freq_if,
                        py::object bandwidth);

// Publishes the parameter annotations of the class's operations on `cls`; `pell_all` is the
// default of getUDState's item, the same member the class binds.
void declare_methods(const py::module_& m, py::handle cls, py::handle pell_all);

// Module definitions in load order.
void define_enums(py::module_& m);
void define_converter_class(py::module_& m);

}  // namespace orvo::converter
