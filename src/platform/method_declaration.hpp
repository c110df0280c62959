// What a method declares to callers that inspect it: documentation, parameter annotations,
// the signature. C++ functions carry none of this by themselves.
#pragma once

#include <pybind11/pybind11.h>

#include <vector>

namespace orvo {
namespace py = pybind11;

struct ParamDecl {
    const char* name;
    const char* annotation;                   // the annotation text, e.g. "int"; null: none
    py::object default_value = py::object();  // null: no default
};

// Replaces method `name` of `cls` (attached by ClassBuilder::def) by the same function carrying
// `doc`, the annotations of `params` after self and, when given, of the result, and a matching
// __signature__; annotation texts resolve in `module`'s names. The parameters must be those the
// function binds, with the same defaults.
void declare_method(const py::module_& module, py::handle cls, const char* name, const char* doc,
                    const std::vector<ParamDecl>& params, const char* returns = nullptr);

}  // namespace orvo
