// The dual beamformer-box driver TorvelBrenk: a host class over Device whose methods live here.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <string>

#include "platform/logger.hpp"

namespace orvo::torvel {
namespace py = pybind11;

// Module globals, read at call time through the module's dictionary.
void set_module(const py::module_& m);
// "<last part of the module name> init", the constructor's debug line.
const std::string& init_line();
py::object global(const char* name);
py::object ret_code(const char* member);  // RetCode.<member>
bool is_ok(py::handle ret);               // its code is RetCode.OK itself
// An int of the module or the object (limits, enumeration values) as a C++ value: any other kind
// is a TypeError naming it, a value beyond 64 bits an OverflowError.
std::int64_t exact_int(py::handle value, const char* what);
std::int64_t int_attribute(py::handle self, const char* name);
// Logs `message` at error level and returns RetType(RetCode.<code>, message); nothing is sent.
py::object refuse(py::handle self, const char* code, const std::string& message);

// The class itself, for calls to the base class's implementations.
void set_class(py::handle cls);
py::handle torvel_class();

// Construction and command table.
void after_base_init(py::object self);
void init_dev_cmd(py::object self);

// Queries.
py::object get_lo_freq(py::object self);
py::object get_rf_freq(py::object self);
py::object get_lo_status(py::object self);
py::object get_ref_source(py::object self);
py::object get_trx(py::object self);

// Settings of frequency, reference source, TRx state and gains.
py::object set_lo_freq(py::object self, py::object lo_freq);
py::object set_rf_freq(py::object self, py::object rf_freq);
py::object set_ref_source(py::object self, py::object source);
py::object set_trx(py::object self, py::object trx);
py::object set_tx_ud_gain(py::object self, py::object gain_db);
py::object set_rx_ud_gain(py::object self, py::object gain_db);

// Beam steering and the harmonic check.
py::object set_beam(py::object self, py::object theta, py::object phi, py::object gain);
py::object set_az_el_beam(py::object self, py::object azimuth, py::object elevation,
                          py::object gain);
py::object check_harmonic(py::object self, py::object lo_freq, py::object if_freq,
                          py::object bandwidth);

// Module definitions in load order.
void define_enums(py::module_& m);
void define_class(py::module_& m);

}  // namespace orvo::torvel
