/*
 * Builds an IntEnum class through the functional call, from ordered (name, value) pairs under the
 * caller module's name, then sets its docstring.
 */
#include "platform/int_enum.hpp"

#include "platform/host.hpp"

namespace orvo {

py::object make_int_enum(const char* name, const EnumMembers& members, const py::module_& module,
                         const char* doc) {
    py::list pairs;
    for (const auto& [member, value] : members) pairs.append(py::make_tuple(member, value));
    py::object cls =
        host_attr("enum", "IntEnum")(name, pairs, py::arg("module") = module.attr("__name__"));
    cls.attr("__doc__") = doc;
    return cls;
}

}  // namespace orvo
