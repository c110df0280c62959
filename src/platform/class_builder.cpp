/*
 * Builds host classes whose base is a host class and whose methods are C++ functions. The
 * constructor makes the class object, def and def_init attach methods to it, and finish binds it
 * in the module last, so the name appears there only once every method is attached. mangle and
 * super_attr let those methods reach private names and base implementations as host code would.
 */
#include "platform/class_builder.hpp"

namespace orvo {

// For example, mangle("_Probe", "__rate") gives "_Probe__rate"; "__init__" passes unchanged
// because it ends in "__", and so does any name in a class named only with underscores (start is
// npos).
std::string mangle(const std::string& class_name, const std::string& attr) {
    bool private_name = attr.size() > 2 && attr.compare(0, 2, "__") == 0 &&
                        attr.compare(attr.size() - 2, 2, "__") != 0;
    std::size_t start = class_name.find_first_not_of('_');
    if (!private_name || start == std::string::npos) return attr;
    return "_" + class_name.substr(start) + attr;
}

py::object super_attr(py::handle cls, py::handle self, const char* name) {
    return host_attr("builtins", "super")(cls, self).attr(name);
}

ClassBuilder::ClassBuilder(const py::module_& module, const char* name, py::handle base,
                           const char* doc)
    : module_(module), name_(name) {
    py::dict body;
    body["__module__"] = module.attr("__name__");
    body["__qualname__"] = name;
    if (doc != nullptr) body["__doc__"] = doc;
    // The base's metaclass makes the class, as the host's class statement would.
    cls_ = py::type::of(base)(name, py::make_tuple(base), body);
}

ClassBuilder& ClassBuilder::def_init(AfterBase after_base) {
    py::object cls = cls_;
    std::string class_name = name_;
    // Not named "__init__": pybind11 would take a function of that name for its own constructor.
    py::cpp_function fn(
        [cls, class_name, after_base](py::object self, py::args args, py::kwargs kwargs) {
            if (kwargs.size() != 0)
                throw py::type_error(class_name + "() takes no keyword arguments");
            // super from this class skips its own __init__, so this calls the base constructor
            // with the same positional arguments; keywords were refused before it runs.
            super_attr(cls, self, "__init__")(*args);
            if (after_base) after_base(self);
        },
        py::name("init"));
    attach("__init__", as_method(fn));
    return *this;
}

py::object ClassBuilder::finish() {
    module_.attr(name_.c_str()) = cls_;
    return cls_;
}

void ClassBuilder::attach(const std::string& attr, const py::object& value) {
    py::setattr(cls_, attr.c_str(), value);
}

}  // namespace orvo
