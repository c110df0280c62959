// Reference configuration index <-> (source, frequency), and the supported frequencies.
#include <cmath>
#include <string>

#include "converter.hpp"
#include "platform/answer_int.hpp"
#include "platform/arguments.hpp"
#include "platform/enum_arg.hpp"
#include "platform/numbers.hpp"
#include "platform/result.hpp"
#include "platform/text_format.hpp"
#include "reference.hpp"

namespace orvo::converter {

namespace {

// 100 MHz in kHz, the only frequency that selects a 100M configuration.
const long khz_100m = 100000;

// The host's "a == b", without the identity shortcut of a container test.
bool host_equal(py::handle a, py::handle b) {
    PyObject* result = PyObject_RichCompare(a.ptr(), b.ptr(), Py_EQ);
    if (result == nullptr) throw py::error_already_set();
    return truthy(py::reinterpret_steal<py::object>(result));
}

// The value of a _Ref_Type member as a C++ index 0 to 4.
long config_index(py::handle member) {
    // A value that is not an int gives -1 with no error set, and is then rejected as out of range.
    py::object value = member.attr("value");
    int overflow = 0;
    long long n =
        PyLong_Check(value.ptr()) ? PyLong_AsLongLongAndOverflow(value.ptr(), &overflow) : -1;
    if (n == -1 && PyErr_Occurred()) throw py::error_already_set();
    if (overflow != 0 || n < 0 || n > 4)
        throw py::value_error("reference configuration index out of range");
    return static_cast<long>(n);
}

}  // namespace

py::object ud_ref_arg(py::handle source, const char* arg_name) {
    return enum_arg(bound("UD_REF"), source, arg_name);
}

py::object whole_khz(py::handle freq) {
    PyObject* p = freq.ptr();
    if (PyLong_Check(p)) {
        int overflow = 0;
        long long n = PyLong_AsLongLongAndOverflow(p, &overflow);
        if (n == -1 && PyErr_Occurred()) throw py::error_already_set();
        return py::str(overflow == 0 ? std::to_string(n) : int_text(freq));
    }
    if (PyFloat_Check(p)) {
        double d = PyFloat_AsDouble(p);
        if (!std::isfinite(d)) return py::str(format_float(d));
        if (std::fabs(d) < 9.2e18) return py::str(std::to_string(static_cast<long long>(d)));
        return py::str(int_text(host_int(freq)));
    }
    return py::str(int_text(host_int(freq)));  // another real number (a Fraction): its int()
}

// Returns the 1-based position of freq in the source's supported list, e.g. "INTERNAL" with 100000
// gives 2, and stores freq as that source's current frequency. No match gives ERROR_FREQ_RANGE and
// leaves the entry unchanged. An unknown source name raises from the dict lookup.
py::object check_supported_ref(py::object self, py::object source_name, py::object freq) {
    require_real(freq, "freq");
    py::object entry = self.attr("_ref")[source_name];
    // A snapshot: an entry's comparison may run host code that changes the list.
    py::tuple supported(entry["supported_freq"]);
    for (std::size_t i = 0; i < supported.size(); ++i) {
        if (!host_equal(supported[i], freq)) continue;
        entry["freq"] = freq;  // the caller's own value, 10000.0 stays a real number
        return make_ret_data(py::int_(i + 1));
    }
    return make_ret(ret_code("ERROR_FREQ_RANGE"),
                    join_texts({source_name, py::str(" reference source freq is not supported!")}));
}

// Index 0 for a zero frequency whatever the source; otherwise 1, plus 2 for external, plus 1 at
// 100 MHz. E.g. EXTERNAL with 100000 gives 1+2+1 = 4, and INTERNAL with 10000 gives 1.
py::object convert_to_ref_enum(py::object, py::object source, py::object ref_freq) {
    py::object member = ud_ref_arg(source, "source");
    require_real(ref_freq, "ref_freq");
    py::object types = bound("_Ref_Type");
    if (host_equal(ref_freq, py::int_(0))) return types.attr("INTERNAL");
    // Every nonzero frequency but 100 MHz counts as 10 MHz: callers test it first.
    long index = 1;
    if (member.is(bound("UD_REF").attr("EXTERNAL"))) index += 2;
    if (host_equal(ref_freq, py::int_(khz_100m))) index += 1;
    return types(index);
}

py::object get_ref_config_list(py::object self) {
    py::object ret = self.attr("_getRefConfig")();
    if (!is_ok(ret)) return ret;
    // The answer must be a _Ref_Type value; an unknown value raises from the enum call.
    long index = config_index(bound("_Ref_Type")(answer_int(ret.attr("RetData"))));
    if (index == 0) return make_ret_data(py::list(py::make_tuple(0, 0)));

    // Internal indexes 1, 2 count output frequencies from 1; external 3, 4 inputs from 0.
    py::object ud_ref = bound("UD_REF");
    // E.g. index 4 gives (EXTERNAL value, 1) and index 2 gives (INTERNAL value, 2); index 0 has
    // already returned [0, 0].
    py::object source = ud_ref.attr(index >= 3 ? "EXTERNAL" : "INTERNAL").attr("value");
    long freq_index = index >= 3 ? index - 3 : index;
    return make_ret_data(py::list(py::make_tuple(source, freq_index)));
}

// source may be the member or its integer value; an unknown value raises through ud_ref_arg.
py::object get_ref_frequency_list(py::object self, py::object source) {
    py::object member = ud_ref_arg(source, "source");
    return make_ret_data(self.attr("_ref")[member.attr("name")]["supported_freq"]);
}

// For internal, the index counts from 1 into the output list, and 0 means no output with freq 0.
// For external, it counts from 0 into the input list. E.g. [INTERNAL, 2] gives 100000 and records
// it as _ref_internal's freq.
py::object get_ref_config(py::object self, py::object return_int_source) {
    py::object ret = self.attr("_getRefConfigList")();
    if (!is_ok(ret)) return ret;
    py::object config = ret.attr("RetData");
    py::object source = bound("UD_REF")(config[py::int_(0)]);
    py::object index = config[py::int_(1)];
    py::object freq = py::int_(0);

    // The tail of the log line: "not output", or what is output or accepted at freq.
    const char* tail = "not output";
    bool freq_logged = true;
    if (source.is(bound("UD_REF").attr("INTERNAL"))) {
        freq_logged = !host_equal(index, py::int_(0));
        if (freq_logged) {
            py::object internal = self.attr("_ref_internal");
            freq = internal["supported_freq"][index - py::int_(1)];
            internal["freq"] = freq;
            tail = "output %skHz";
        }
    } else {
        py::object external = self.attr("_ref_external");
        freq = external["supported_freq"][index];
        external["freq"] = freq;
        tail = "accept %skHz";
    }
    Logger logger = device_logger(self);
    if (logger.isEnabledFor(Logger::INFO)) {
        py::str text = py::str(std::string("Get reference source from config: %s, and ") + tail);
        // The frequency is passed only when the tail contains a %s for it.
        if (freq_logged)
            logger.info(text, format_value(source), whole_khz(freq));
        else
            logger.info(text, format_value(source));
    }

    py::dict data;
    // returnIntSource chooses the member's value over the member itself.
    data["source"] = truthy(return_int_source) ? source.attr("value") : source;
    data["freq"] = freq;
    return make_ret_data(data);
}

}  // namespace orvo::converter
