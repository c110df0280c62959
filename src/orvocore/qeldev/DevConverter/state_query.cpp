// The converter's system, PLO lock and reference lock states.
#include <iterator>

#include "converter.hpp"
#include "platform/arguments.hpp"
#include "platform/host.hpp"
#include "platform/numbers.hpp"
#include "platform/result.hpp"
#include "platform/text_containers.hpp"

namespace orvo::converter {

namespace {

// Firmware codes with the 0x10 bit set are negative states: 16 - code (two's complement bit
// test, so it holds for negative integers too).
py::object transform_one(py::object v) {
    if (PyLong_CheckExact(v.ptr())) {
        int overflow = 0;
        long long n = PyLong_AsLongLongAndOverflow(v.ptr(), &overflow);
        if (overflow == 0 && !(n == -1 && PyErr_Occurred()))
            return (n & 16) == 16 ? py::int_(16 - n) : v;
        PyErr_Clear();
    }
    py::object sixteen = py::int_(16);
    if ((v & sixteen).equal(sixteen)) return sixteen - v;
    return v;
}

struct StateItem {
    const char* flag;     // PellState member, also the key of the state dictionary
    const char* command;  // per-flag command callable
    const char* values;   // enumeration of the decoded value
};

const StateItem state_items[] = {
    {"SYSTEM", "_getSysStatus", "PELL_SYS"},
    {"PLO_LOCK", "_getLOStatus", "UD_PLO"},
    {"REF_LOCK", "_getRefStatus", "UD_REF"},
};

}  // namespace

py::object transform_fw_state(py::object, py::object value) {
    if (!PyList_Check(value.ptr())) return transform_one(value);
    py::list out;
    for (auto v : py::reinterpret_borrow<py::list>(value))
        out.append(transform_one(py::reinterpret_borrow<py::object>(v)));
    return out;
}

py::object convert_ud_state(py::object self, py::object state) {
    py::object parsed;
    if (PyLong_Check(state.ptr())) {
        parsed = state;
    } else {
        py::list fields = answer_fields(state);
        if (fields.size() == 1) {
            parsed = parse_decimal_int(fields[0]);
        } else {
            py::list values;
            for (auto field : fields) values.append(parse_decimal_int(field));
            parsed = values;
        }
    }
    return self.attr("_transformFWState")(parsed);
}

py::object get_ud_state(py::object self, py::object item, py::object return_int_state) {
    py::object pell_state = bound("PellState");
    if (PyLong_Check(item.ptr())) item = pell_state(item);

    py::dict states;
    if (item.is(pell_state.attr("ALL"))) {
        py::object ret = self.attr("_getAllStatus")();
        if (!is_ok(ret)) return ret;
        py::object values = self.attr("_convertUDState")(ret.attr("RetData"));
        for (std::size_t i = 0; i < std::size(state_items); ++i) {
            const StateItem& s = state_items[i];
            states[s.flag] = enum_member(bound(s.values), values[py::int_(i)]);
        }
    } else {
        for (const StateItem& s : state_items) {
            // The host's "flag in item" test: a text, float or None item raises here.
            int has = PySequence_Contains(item.ptr(), pell_state.attr(s.flag).ptr());
            if (has < 0) throw py::error_already_set();
            if (has == 0) continue;
            py::object ret = self.attr(s.command)();
            if (!is_ok(ret)) return ret;
            py::object value = self.attr("_convertUDState")(ret.attr("RetData"));
            states[s.flag] = enum_member(bound(s.values), value);
        }
    }
    // Stored only once every selected state has been read and decoded.
    if (states.contains("REF_LOCK")) self.attr("_ref")["source"] = states["REF_LOCK"];

    if (truthy(return_int_state)) {
        for (auto entry : states) states[entry.first] = entry.second.attr("value");
    }
    Logger logger = device_logger(self);
    if (logger.isEnabledFor(Logger::DEBUG)) logger.debug("UDC state: %s", format_container(states));
    return make_ret_data(states);
}

}  // namespace orvo::converter
