#include <string>

#include "calibration/calibration.hpp"
#include "platform/arguments.hpp"
#include "platform/guard.hpp"
#include "platform/host.hpp"
#include "platform/host_io.hpp"
#include "platform/numbers.hpp"
#include "platform/result.hpp"

namespace orvo::tables {

namespace {

// Field n after the key; a row that lacks it fails the reading.
py::object field(const py::list& row, std::size_t n) {
    if (n >= row.size()) throw py::index_error("row has no field " + std::to_string(n));
    return row[n];
}

py::object child(py::handle parent, py::handle key) { return parent[key]; }

// 1..count, with a layout count taken as the host's range() takes it.
py::object from_one(py::handle count) {
    return host_attr("builtins", "range")(1, count + py::int_(1));
}

// Six decimals as the host writes them (a NaN never gets a sign).
std::string fixed6(py::handle value) {
    return py::str("{:.6f}").attr("format")(value).cast<std::string>();
}

// csv.reader input: the stream's lines without NUL characters, read lazily.
py::object without_nul(py::handle stream) {
    py::cpp_function strip([](py::str line) { return line.attr("replace")(py::str("\0", 1), ""); });
    return host_attr("builtins", "map")(strip, stream);
}

bool is_header_key(const std::string& key) {
    return key == "VER" || key == "REALVER" || key == "SN" || key == "FCENTER";
}

}  // namespace

py::object CalibrationManager::parse(py::object freq, py::object file_object,
                                     py::object export_to_json) {
    bool from_stream = !file_object.is_none();
    py::object path = py::none();
    if (!from_stream) {
        freq_ = freq;
        reset_caches();
        if (web_flag()) return store().setFreq(freq_);
        path = searchCaliFile(".csv");
        logger_.info("Cali file path: %s", path);
        if (!truthy(path)) {
            py::object ret = make_ret("ERROR_BF_CALI_PATH", "Can not find file for Cali table");
            logger_.error("Can not find file for Cali table");
            return ret;
        }
        path_cali_ = path;
    }
    // A new table: the one held before (the shared built-in table among them) is let go.
    cali_table_ = py::dict();

    py::object ret = make_ret();
    {
        bool parsed_header = false;
        bool end = false;
        ClosingStream file;  // the file opened here; a caller's stream stays open
        guarded(
            [&] {
                if (!from_stream) file.stream = open_csv_text(path);
                read_rows(csv_reader(without_nul(from_stream ? file_object : file.stream)),
                          parsed_header, end, ret);
                if (!is_ok(ret)) return;
                if (end) {
                    py::object name =
                        path_cali_ ? *path_cali_ : py::getattr(file_object, "name", py::str(""));
                    logger_.info("%s parsing done", name);
                } else {
                    ret = make_ret("ERROR_BF_CALI_PARSE", "cali file is broken");
                    logger_.error("cali file is broken");
                }
            },
            [&] {
                ret = make_ret("ERROR_BF_CALI_PARSE", "parse exception");
                logger_.exception("parse exception");
            });
    }

    if (truthy(export_to_json)) export_json_twin(from_stream);
    return ret;
}

void CalibrationManager::read_rows(py::handle rows, bool& parsed_header, bool& end,
                                   py::object& ret) {
    py::dict table = py::reinterpret_borrow<py::dict>(*cali_table_);
    py::object rf_modes = module_attr("RFMode");
    auto level = [this](py::handle parent, py::handle key) {
        updateDict(py::reinterpret_borrow<py::object>(parent),
                   py::reinterpret_borrow<py::object>(key), py::dict());
    };

    for (auto item : rows) {
        py::list row = py::reinterpret_borrow<py::list>(item);
        if (row.size() == 0) continue;
        std::string key = py::str(row[0]).cast<std::string>();
        row.attr("pop")(0);
        // Fields are now numbered from 0 for "field 1".
        auto f = [&row](std::size_t n) { return field(row, n - 1); };

        if (is_header_key(key) && !parsed_header) {
            py::object value = f(1);
            logger_.debug("%s", key + ": " + py::str(value).cast<std::string>());
            updateDict(table, py::str(key), value);
        } else if (key == "DR") {
            level(table, py::str("DR"));
            py::list modes = py::list(rf_modes);
            modes.attr("reverse")();
            std::size_t next = 1;
            for (auto mode : modes) {
                py::object min = host_float(f(next++));
                py::object max = host_float(f(next++));
                std::string name = mode.attr("name").cast<std::string>();
                logger_.debug("%s", name + "mode DR: {" + fixed6(min) + "~" + fixed6(max) + "}");
                updateDict(table["DR"], py::str(name), key_pair(min, max));
            }
        } else if (key == "OFFSET_TX" || key == "OFFSET_RX") {
            py::str mode(key.substr(key.find('_') + 1));
            std::size_t next = 1;
            for (auto b : from_one(num_board_)) {
                py::str board = prefixed("BOARD_", b);
                level(table, board);
                level(table[board], mode);
                for (auto i : from_one(num_ic_per_board_)) {
                    py::str chip = prefixed("OFFSET_CHIP_", i);
                    level(table[board][mode], chip);
                    for (auto c : from_one(num_channel_per_ic_))
                        updateDict(table[board][mode][chip], prefixed("CHANNEL_", c),
                                   host_int(f(next++)));
                }
            }
        } else if (key == "COMDR" || key == "ELEDR") {
            if (!parsed_header) {
                ret = basicCheck(table);
                if (!is_ok(ret)) return;
            }
            py::object mode = f(1);
            py::str board = prefixed("BOARD_", f(3));
            level(table, board);
            level(table[board], mode);
            py::list values;
            for (std::size_t n = 5; n <= row.size(); ++n) {
                py::object text = f(n);
                if (py::len(text) > 0) values.append(host_float(text));
            }
            updateDict(table[board][mode], py::str(key), values);
            parsed_header = true;
        } else if (key == "TEMPADC") {
            py::str board = prefixed("BOARD_", f(2));
            updateDict(child(table[board], py::str("TX")), py::str("TEMPADC"), f(4));
            updateDict(child(table[board], py::str("RX")), py::str("TEMPADC"), f(4));
        } else if (key == "TC") {
            py::str board = prefixed("BOARD_", f(2));
            updateDict(child(table[board], py::str("TX")), py::str("TC"), key_pair(f(4), f(5)));
            updateDict(child(table[board], py::str("RX")), py::str("TC"), key_pair(f(6), f(7)));
        } else if (key == "COMSTEPDR") {
            py::object mode = f(1);
            py::str board = prefixed("BOARD_", f(3));
            py::str com = prefixed("COM_", f(6));
            py::object arm = child(table[board], mode);
            level(arm, py::str("COMSTEPDR"));
            updateDict(arm["COMSTEPDR"], com, key_pair(f(8), f(10)));
        } else if (key == "DATA") {
            py::object mode = f(1);
            py::str board = prefixed("BOARD_", f(3));
            py::str chip = prefixed("DATA_CHIP_", f(5));
            py::str record_name = record_key(f(7), host_float(f(10)), host_int(f(12)));
            py::str com = prefixed("COM_", f(14));
            py::list record;
            record.append(host_int(f(16)));
            record.append(host_int(f(17)));
            record.append(host_float(f(19)));
            record.append(host_float(f(20)));
            py::object arm = child(table[board], mode);
            level(arm, chip);
            level(arm[chip], com);
            arm[chip][com][record_name] = record;
        } else if (key == "END") {
            end = true;
        }
    }
}

}  // namespace orvo::tables
