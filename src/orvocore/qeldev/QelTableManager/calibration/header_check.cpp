#include <cstdlib>
#include <string>
#include <vector>

#include "calibration/calibration.hpp"
#include "platform/numbers.hpp"
#include "platform/result.hpp"
#include "platform/text_convert.hpp"
#include "platform/text_format.hpp"

namespace orvo::tables {

namespace {

// "2.10.0" -> {2, 10, 0}; nothing when a part is not a plain number.
std::optional<std::vector<long>> version_numbers(const std::string& text) {
    std::vector<long> numbers;
    std::size_t start = 0;
    while (true) {
        std::size_t dot = text.find('.', start);
        std::string part = text.substr(start, dot == std::string::npos ? dot : dot - start);
        if (part.empty() || part.size() > 9 ||
            part.find_first_not_of("0123456789") != std::string::npos)
            return std::nullopt;
        numbers.push_back(std::strtol(part.c_str(), nullptr, 10));
        if (dot == std::string::npos) return numbers;
        start = dot + 1;
    }
}

// Versions compare number by number; one that is not dot-separated numbers counts as too low.
bool version_below(py::handle version, const std::string& limit) {
    auto have = version_numbers(utf8_bytes(version));
    auto need = version_numbers(limit);
    if (!have || !need) return true;
    return *have < *need;
}

}  // namespace

// Stores `value` unless the key holds one already. Creating an existing level (an empty
// dictionary) merges nothing; any other value already present is a repeated entry and fails.
void CalibrationManager::updateDict(py::object src, py::object key, py::object value) {
    auto fail = [&]() {
        logger_.exception("%s", "__updateDict exception with key:" + format_value(key) +
                                    ", value:" + utf8_bytes(py::repr(value)));
        PyErr_SetString(PyExc_Exception, "__updateDict exception");
        throw py::error_already_set();
    };
    try {
        if (!PyDict_Check(src.ptr())) throw py::type_error("srcDict is not a dict");
        auto dict = py::reinterpret_borrow<py::dict>(src);
        if (!dict.contains(key) || dict[key].is_none()) {
            dict[key] = value;
        } else if (PyDict_Check(value.ptr())) {
            dict.attr("update")(value);
        } else {
            throw py::value_error("entry is already set");
        }
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        fail();
    } catch (py::builtin_exception&) {
        fail();
    }
}

py::object CalibrationManager::basicCheck(py::object table) {
    py::object ret = make_ret();
    const char* message = nullptr;
    if (version_below(py::object(table["VER"]), cali_table_ver_limit_)) {
        message = "Version of Cali table is too low, please upgrade it.";
    } else if (!py::object(table["SN"]).equal(sn_)) {
        message = "Wrong SN!";
    } else if (!host_float(table["FCENTER"]).equal(freq_)) {
        message = "Wrong Freq";
    }
    if (message == nullptr) return ret;
    ret.attr("RetCode") = ret_code("ERROR_BF_CALI_INCOMPLTE");
    ret.attr("RetMsg") = message;
    logger_.error("%s", ret);
    return ret;
}

}  // namespace orvo::tables
