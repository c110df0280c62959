// The host's result record (QelUtils.RetType) and its codes (QelPublic.RetCode).
#pragma once

#include <pybind11/pybind11.h>

#include <string>

namespace orvo {
namespace py = pybind11;

py::object ret_code(const char* name);  // RetCode.<name>

py::object make_ret();  // RetType(): plain success
// RetType(code, msg); a message built in C++ from utf8_bytes pieces comes back by host_text.
py::object make_ret(const char* code, const std::string& msg);
py::object make_ret(py::handle code, py::handle msg);  // RetType(code, msg), as given
py::object make_ret_data(py::object data);             // RetType(data=...)
py::object make_ret_msg(const std::string& msg);       // RetType(msg=...)

// A record succeeds exactly when its code is the RetCode.OK member itself.
bool is_ok(py::handle ret);

}  // namespace orvo
