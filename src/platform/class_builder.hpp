// Python classes with a Python base (the host's Device, or a driver derived from it) whose
// methods are C++ functions.
#pragma once

#include <pybind11/pybind11.h>

#include <functional>
#include <string>
#include <utility>

#include "platform/host.hpp"

namespace orvo {
namespace py = pybind11;

// `attr` as the host spells it inside class `class_name`: a name with two leading underscores
// and not two trailing ones becomes "_<class name without leading underscores><attr>".
std::string mangle(const std::string& class_name, const std::string& attr);

// super(cls, self).<name>: the next implementation after `cls` in the object's class chain.
py::object super_attr(py::handle cls, py::handle self, const char* name);

class ClassBuilder {
  public:
    // Runs after the base constructor returned, with the new object.
    using AfterBase = std::function<void(py::object self)>;

    // Creates the class `name` in `module` (not yet bound there) with `base` as its only base.
    ClassBuilder(const py::module_& module, const char* name, py::handle base,
                 const char* doc = nullptr);

    // The class being built; methods may keep it to reach their base implementations.
    const py::object& type() const { return cls_; }

    // Attaches `f(py::object self, ...)` as method `name` (mangled like the host does); `extra`
    // are the parameter specs after self: py::arg("x"), py::arg("y") = default, fixed now.
    template <class Func, class... Extra>
    ClassBuilder& def(const char* name, Func&& f, const Extra&... extra) {
        py::cpp_function fn(std::forward<Func>(f), py::name(name), py::arg("self"), extra...);
        attach(mangle(name_, name), as_method(fn));
        return *this;
    }

    // The constructor: positional arguments only (a keyword is a TypeError before anything
    // runs), all passed unchanged to the base constructor, then `after_base`.
    ClassBuilder& def_init(AfterBase after_base);

    // Binds the finished class in the module under its name and returns it.
    py::object finish();

  private:
    void attach(const std::string& attr, const py::object& value);

    py::module_ module_;
    std::string name_;
    py::object cls_;
};

}  // namespace orvo
