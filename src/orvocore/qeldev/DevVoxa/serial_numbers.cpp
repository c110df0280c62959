// Serial numbers of the box and of the converter module inside it.
#include "platform/enum_arg.hpp"
#include "platform/result.hpp"
#include "voxa.hpp"

namespace orvo::voxa {

namespace {

struct SnItem {
    const char* flag;     // UD_SN_TYPE member, also the key of the result dictionary
    const char* command;  // command callable
};

const SnItem sn_items[] = {{"VOXA", "_qSN"}, {"PELL", "_qModSN"}};

}  // namespace

py::object query_sn(py::object self, py::object sn_type) {
    py::object sn_types = globals().get("UD_SN_TYPE");
    py::object selection = enum_arg(sn_types, sn_type, "sn_type");

    py::dict serials;
    for (const SnItem& item : sn_items) {
        int has = PySequence_Contains(selection.ptr(), sn_types.attr(item.flag).ptr());
        if (has < 0) throw py::error_already_set();
        if (has == 0) continue;
        py::object ret = self.attr(item.command)();
        if (!is_ok(ret)) return ret;
        serials[item.flag] = ret.attr("RetData");
    }
    // One serial number alone is handed out bare.
    if (serials.size() == 1) return make_ret_data(serials.begin()->second.cast<py::object>());
    return make_ret_data(serials);
}

}  // namespace orvo::voxa
