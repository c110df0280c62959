/*
 * Builds the host's RetType records, looking up the type and its codes on the host at every call.
 */
#include "platform/result.hpp"

#include "platform/host.hpp"
#include "platform/text_convert.hpp"

namespace orvo {

namespace {
py::object ret_type() { return host_attr("orvocore.QelUtils", "RetType"); }
}  // namespace

py::object ret_code(const char* name) { return public_member("RetCode", name); }

py::object make_ret() { return ret_type()(); }

py::object make_ret(const char* code, const std::string& msg) {
    // A message built in C++ from host texts may carry their surrogates as bytes.
    return ret_type()(ret_code(code), host_text(msg));
}

py::object make_ret(py::handle code, py::handle msg) { return ret_type()(code, msg); }

py::object make_ret_data(py::object data) { return ret_type()(py::arg("data") = data); }

// The message goes through host_text, so surrogates carried as bytes come back as the host's text.
py::object make_ret_msg(const std::string& msg) {
    return ret_type()(py::arg("msg") = host_text(msg));
}

bool is_ok(py::handle ret) {
    py::object code = ret.attr("RetCode");
    // An identity test: an object that only compares equal to OK does not count as success.
    return code.is(ret_code("OK"));
}

}  // namespace orvo
