#include <chrono>
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include "kit/kit.hpp"
#include "platform/arguments.hpp"
#include "platform/host.hpp"
#include "platform/result.hpp"
#include "platform/text_format.hpp"

namespace orvo::tables {

namespace {

// Stamps are checked character by character (code points), so that any text can be looked at.
using Text = std::u32string;

bool all_digits(const Text& text) {
    if (text.empty()) return false;
    for (char32_t c : text)
        if (c < U'0' || c > U'9') return false;
    return true;
}

// The number written by the (ASCII) digits text[at, at + width).
int number_at(const Text& text, std::size_t at, std::size_t width) {
    int value = 0;
    for (std::size_t i = at; i < at + width; ++i) value = value * 10 + int(text[i] - U'0');
    return value;
}

bool is_leap(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// YYYYmmddHHMMSS, two digits for every field after the year, a real calendar date.
bool is_date_time(const Text& text) {
    if (text.size() != 14 || !all_digits(text)) return false;
    int year = number_at(text, 0, 4), month = number_at(text, 4, 2), day = number_at(text, 6, 2);
    static const int days_in[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (year < 1 || month < 1 || month > 12 || day < 1) return false;
    int last_day = days_in[month - 1] + (month == 2 && is_leap(year) ? 1 : 0);
    return day <= last_day && number_at(text, 8, 2) <= 23 && number_at(text, 10, 2) <= 59 &&
           number_at(text, 12, 2) <= 61;
}

// HHMM after the sign.
bool is_utc_offset(const Text& text) {
    return text.size() == 4 && all_digits(text) && number_at(text, 2, 2) <= 59;
}

// Pieces of `text` cut at every `sep`.
std::vector<Text> cut(const Text& text, char32_t sep) {
    std::vector<Text> pieces;
    std::size_t start = 0;
    for (std::size_t at = text.find(sep); at != Text::npos; at = text.find(sep, start)) {
        pieces.push_back(text.substr(start, at - start));
        start = at + 1;
    }
    pieces.push_back(text.substr(start));
    return pieces;
}

long long now_micros() {
    auto now = std::chrono::system_clock::now().time_since_epoch();
    return std::chrono::duration_cast<std::chrono::microseconds>(now).count();
}

// `kitName`, "_" and the stamp of the instant `micros` after the epoch: local date and time, the
// hundredths (cut) and the zone's offset, all of that one instant.
py::str full_name_at(const py::object& kitName, long long micros) {
    if (!PyUnicode_Check(kitName.ptr()))
        throw py::type_error("can only concatenate str (not \"" + type_name(kitName) +
                             "\") to str");
    std::time_t seconds = static_cast<std::time_t>(micros / 1000000);
    long sub = static_cast<long>(micros % 1000000);
    if (sub < 0) {
        sub += 1000000;
        --seconds;
    }
    tzset();
    std::tm local{};
    localtime_r(&seconds, &local);
    char stamp[64];
    std::size_t n = std::strftime(stamp, sizeof stamp, "%Y%m%d%H%M%S", &local);
    std::snprintf(stamp + n, sizeof stamp - n, "%02ld", sub / 10000);
    char offset[16];
    std::strftime(offset, sizeof offset, "%z", &local);
    return join_texts({kitName, py::str(std::string("_") + stamp + offset)});
}

}  // namespace

py::str LumoManager::computeLumoFullName(py::object kitName) {
    return full_name_at(kitName, now_micros());
}

py::str LumoManager::free_full_name(py::object kitName) {
    // Later hundredths, as the clock would give them, until one names neither a kit of the
    // table nor a kit file: several renames within one hundredth keep a kit each.
    for (long long micros = now_micros();; micros += 10000) {
        py::str name = full_name_at(kitName, micros);
        if (!name_taken(name)) return name;
    }
}

bool LumoManager::name_taken(const py::str& name) const {
    if (table_.contains(name)) return true;
    // A name that can make no kit file (or no files directory) is refused when it is saved.
    if (!default_dir_ || !is_single_component(name)) return false;
    return truthy(host_attr("os.path", "lexists")(kit_path(name)));
}

bool LumoManager::checkLumoTimeFormat(py::object time_str) {
    if (!PyUnicode_Check(time_str.ptr())) return false;
    Py_UCS4* chars = PyUnicode_AsUCS4Copy(time_str.ptr());
    if (chars == nullptr) {
        PyErr_Clear();
        return false;
    }
    Text text(chars, chars + PyUnicode_GET_LENGTH(time_str.ptr()));
    PyMem_Free(chars);
    // Cut at "+", or at "-" when there is no "+": the cut character is the offset's sign.
    std::vector<Text> pieces = cut(text, U'+');
    if (pieces.size() == 1) pieces = cut(text, U'-');
    if (pieces.size() < 2 || pieces[0].size() < 2) return false;
    return is_date_time(pieces[0].substr(0, pieces[0].size() - 2)) && is_utc_offset(pieces[1]);
}

std::optional<KitRename> LumoManager::check_custom_name(py::object name, py::handle record,
                                                        const WaitBudget& budget) {
    py::object parts = name.attr("rpartition")("_");
    if (py::len(parts[py::int_(1)]) > 0 && checkLumoTimeFormat(parts[py::int_(2)])) {
        logger_.debug(py::str("Valid custom Lumo name"));
        return std::nullopt;
    }
    logger_.info("Invalid custom Lumo name(old format): %s", name);
    py::object full_name = free_full_name(name);
    logger_.info(" -> new custom Lumo name(new format): %s", full_name);
    RenameRequest request =
        RenameRequest::reading(name, full_name, py::reinterpret_borrow<py::object>(record));
    KitRename renamed = rename_kit(request, budget);
    if (!is_ok(renamed.result)) logger_.error(py::str("Rename file failed"));
    return renamed;
}

}  // namespace orvo::tables
