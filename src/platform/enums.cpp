/*
 * Builds host enumeration classes at run time by calling enum.Enum, or a freshly made Flag base,
 * with the members as (name, value) pairs and the caller module's name. For flags, a metaclass
 * derived from EnumMeta replaces __iter__ and __len__ so that both walk __members__ and keep only
 * entries whose key matches the member's own name.
 */
#include "platform/enums.hpp"

#include "platform/host.hpp"

namespace orvo {

namespace {

// The pairs keep the vector's order, which the functional enum call takes as declaration order.
py::list member_list(const EnumMembers& members) {
    py::list out;
    for (const auto& [name, value] : members) out.append(py::make_tuple(name, value));
    return out;
}

py::object create(py::object base, const char* name, const EnumMembers& members,
                  const py::module_& module) {
    // module= gives the new class the caller module's __name__ as its __module__.
    return base(name, member_list(members), py::arg("module") = module.attr("__name__"));
}

// Named members in declaration order: an alias maps to a member of another name.
py::list named_members(py::handle cls) {
    py::list out;
    for (auto item : cls.attr("__members__").attr("items")()) {
        auto pair = item.cast<py::tuple>();
        py::object name = pair[1].attr("name");
        // For an alias B = A, the key is "B" but the member's name is "A", so it is skipped; a
        // multi-bit member such as RW = R | W keeps its own name and stays.
        if (name.equal(py::object(pair[0]))) out.append(pair[1]);
    }
    return out;
}

// Flag base with the iteration above, made afresh for each flag class.
py::object declared_order_flag_base() {
    py::object enum_meta = host_attr("enum", "EnumMeta");
    py::dict meta_body;
    meta_body["__iter__"] = as_method(py::cpp_function(
        [](py::handle cls) { return py::iter(named_members(cls)); }, py::name("__iter__")));
    meta_body["__len__"] = as_method(py::cpp_function(
        [](py::handle cls) { return py::len(named_members(cls)); }, py::name("__len__")));
    meta_body["__module__"] = "orvocore";
    py::object meta =
        py::type::of(enum_meta)("DeclaredOrderFlagMeta", py::make_tuple(enum_meta), meta_body);
    py::tuple bases = py::make_tuple(host_attr("enum", "Flag"));
    // The class body comes from __prepare__ because the enum machinery expects its own member
    // dictionary there, not a plain dict.
    py::object body = meta.attr("__prepare__")("DeclaredOrderFlag", bases);
    body["__module__"] = "orvocore";
    return meta("DeclaredOrderFlag", bases, body);
}

}  // namespace

py::object make_enum(const char* name, const EnumMembers& members, const py::module_& module) {
    return create(host_attr("enum", "Enum"), name, members, module);
}

py::object make_flag(const char* name, const EnumMembers& members, const py::module_& module) {
    return create(declared_order_flag_base(), name, members, module);
}

}  // namespace orvo
