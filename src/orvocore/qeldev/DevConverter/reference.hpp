// The converter's reference clock: configuration index, supported frequencies, source change
// with its confirmation wait, and the output of the internal reference.
#pragma once

#include <pybind11/pybind11.h>

namespace orvo::converter {
namespace py = pybind11;

// A UD_REF argument: the member, or the member of an integer value.
py::object ud_ref_arg(py::handle source, const char* arg_name);
// A frequency in a log line as a whole number of kHz: the integer part of a real number.
py::object whole_khz(py::handle freq);

// Configuration index and supported frequencies.
py::object check_supported_ref(py::object self, py::object source_name, py::object freq);
py::object get_ref_config_list(py::object self);
py::object get_ref_frequency_list(py::object self, py::object source);
py::object get_ref_config(py::object self, py::object return_int_source);
py::object convert_to_ref_enum(py::object self, py::object source, py::object ref_freq);

// Source change and internal reference output.
py::object set_ref_config(py::object self, py::object source, py::object type_idx);
py::object set_ref_source(py::object self, py::object source, py::object ext_ref_freq,
                          py::object timeout);
py::object get_output_reference(py::object self);
py::object set_output_reference(py::object self, py::object output, py::object ref_freq);

// Polls the reference status until two consecutive answers report `source`, or the summed sleep
// time reaches `timeout` (a number other than 0 and NaN).
py::object wait_ref_source(py::object self, py::object source, py::object timeout);

}  // namespace orvo::converter
