/*
 * Gives a bound C++ method the documentation, annotations and inspect signature that host tools
 * read. declare_method wraps the class's function in a functools.partial, copies the naming
 * attributes onto it, attaches a signature built by signature_of, and installs it back on the
 * class as an instance method.
 */
#include "platform/method_declaration.hpp"

#include "platform/host.hpp"

namespace orvo {

namespace {

py::object signature_of(const std::vector<ParamDecl>& params, const char* returns) {
    py::object parameter = host_attr("inspect", "Parameter");
    py::object kind = parameter.attr("POSITIONAL_OR_KEYWORD");
    py::list list;
    // self is listed first because the instance arrives as the first positional argument.
    list.append(parameter("self", kind));
    for (const ParamDecl& p : params) {
        py::dict options;
        if (p.annotation != nullptr) options["annotation"] = p.annotation;
        // An empty py::object tests false, so a default left empty declares none.
        if (p.default_value) options["default"] = p.default_value;
        list.append(parameter(p.name, kind, **options));
    }
    py::object signature = host_attr("inspect", "Signature");
    if (returns == nullptr) return signature(list);
    return signature(list, py::arg("return_annotation") = returns);
}

}  // namespace

void declare_method(const py::module_& module, py::handle cls, const char* name, const char* doc,
                    const std::vector<ParamDecl>& params, const char* returns) {
    // Read from __dict__, not by getattr, so the stored descriptor itself is reached and its
    // __func__ is the plain function.
    py::object function = cls.attr("__dict__")[name].attr("__func__");
    // A partial with nothing bound calls straight through, at C speed, and unlike a built-in
    // function it has a __dict__ for the declarations.
    py::object declared = host_attr("functools", "partial")(function);
    py::dict annotations;
    for (const ParamDecl& p : params)
        if (p.annotation != nullptr) annotations[p.name] = p.annotation;
    if (returns != nullptr) annotations["return"] = returns;

    declared.attr("__name__") = name;
    declared.attr("__qualname__") =
        py::str(cls.attr("__qualname__")) + py::str(".") + py::str(name);
    declared.attr("__module__") = cls.attr("__module__");
    declared.attr("__doc__") = doc;
    declared.attr("__annotations__") = annotations;
    declared.attr("__signature__") = signature_of(params, returns);
    // Where typing.get_type_hints looks up the annotation texts.
    declared.attr("__globals__") = module.attr("__dict__");

    // A partial is no descriptor; wrapping it in an instance method makes it bind the instance on
    // attribute access.
    PyObject* method = PyInstanceMethod_New(declared.ptr());
    if (method == nullptr) throw py::error_already_set();
    py::setattr(cls, name, py::reinterpret_steal<py::object>(method));
}

}  // namespace orvo
