/*
 * Reads a calibration CSV row by row into the nested table held in cali_table_, keyed by board,
 * mode, IC and COM step. Unless a caller's stream is given, parse stores the frequency, resets the
 * caches, and either hands the frequency to the store in web mode or searches for the file. parse
 * then replaces the held table with an empty dictionary and runs read_rows. A missing END row or
 * any exception becomes an error record. read_rows dispatches on each row's key: header rows come
 * first, until the first COMDR or ELEDR row triggers basicCheck, followed by gain ranges, offsets,
 * temperature data, COM step ranges and DATA records. ensure_level and store_leaf write plain
 * dictionaries directly and hand every other case to updateDict.
 */
#include <cmath>
#include <optional>
#include <string>
#include <string_view>

#include "calibration/calibration.hpp"
#include "platform/arguments.hpp"
#include "platform/csv_rows.hpp"
#include "platform/guard.hpp"
#include "platform/host.hpp"
#include "platform/host_io.hpp"
#include "platform/numbers.hpp"
#include "platform/result.hpp"
#include "platform/text_format.hpp"

namespace orvo::tables {

namespace {

// Raises the host's error, so a target that rejects the assignment stops the parse.
void set_item(py::handle target, py::handle key, py::handle value) {
    if (PyObject_SetItem(target.ptr(), key.ptr(), value.ptr()) != 0) throw py::error_already_set();
}

// Record key of a DATA row from its channel (7), gain (10) and phase (12) fields: the host
// builds it from the channel text, int(gain * 10) and int(phase).
py::object data_record_key(const CsvRow& row) {
    // The channel stays text; only gain and phase are converted.
    py::object channel = row.text(7);
    std::optional<double> gain = row.plain_float(10);
    // The host conversion runs only when the field is not a plain number, and its result is reused
    // below.
    py::object gain_value = gain ? py::object() : row.to_float(10);
    std::optional<long long> phase = row.plain_int(12);
    py::object phase_value = phase ? py::object() : row.to_int(12);
    if (!gain) gain = PyFloat_AsDouble(gain_value.ptr());
    double scaled = *gain * 10;
    // The fast path needs an integer phase and a scaled gain that fits in long long. A NaN fails
    // the comparison and also goes to record_key.
    if (!phase || !(std::fabs(scaled) < 9e18))
        return record_key(channel, gain_value ? gain_value : py::float_(*gain),
                          phase_value ? phase_value : py::int_(*phase));
    // Channel "3" with gain 1.25 and phase 45 gives "3_12_45"; a gain of -0.37 truncates toward
    // zero to -3.
    std::string tail =
        "_" + std::to_string(static_cast<long long>(scaled)) + "_" + std::to_string(*phase);
    if (auto text = row.ascii(7)) return py::str(std::string(*text) + tail);
    PyObject* key = PyUnicode_Concat(channel.ptr(), py::str(tail).ptr());
    if (key == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(key);
}

// 1..count, with a layout count taken as the host's range() takes it.
py::object from_one(py::handle count) {
    // count + 1 is computed by the host, so a non-integer count fails as range() would; a count of
    // 4 yields 1, 2, 3, 4.
    return cached_attr("builtins", "range")(1, count + py::int_(1));
}

// Six decimals as the host writes them (a NaN never gets a sign).
std::string fixed6(py::handle value) {
    // A value of 1.5, for example, gives "1.500000".
    return py::str("{:.6f}").attr("format")(value).cast<std::string>();
}

bool is_header_key(std::string_view key) {
    return key == "VER" || key == "REALVER" || key == "SN" || key == "FCENTER";
}

// The host text of a field (with a prefix) that the rows before had at the same place: DATA rows
// repeat their mode, board, IC and COM step, and a text made once keeps its hash.
class RepeatedText {
  public:
    explicit RepeatedText(const char* prefix) : prefix_(prefix) {}

    py::object get(const CsvRow& row, std::size_t n) {
        std::optional<std::string_view> ascii = row.ascii(n);
        // The object is reused only while the field's ASCII text equals the last one. For example,
        // "2" again under "BOARD_" returns the same "BOARD_2" object.
        if (ascii && text_ && *ascii == last_) return text_;
        py::object text = prefix_ ? row.prefixed(prefix_, n) : row.text(n);
        if (ascii) {
            last_.assign(ascii->data(), ascii->size());
            text_ = text;
        } else {
            // A non-ASCII field is converted every time and clears the memory, so the next row
            // cannot match stale text.
            text_ = py::object();
        }
        return text;
    }

  private:
    const char* prefix_;
    std::string last_;
    py::object text_;
};

}  // namespace

void CalibrationManager::ensure_level(py::handle parent, py::handle key) {
    if (PyDict_CheckExact(parent.ptr())) {
        PyObject* value = PyDict_GetItemWithError(parent.ptr(), key.ptr());
        if (value != nullptr && value != Py_None) return;  // merging {} changes nothing
        // An absent or None value is replaced by a new empty dictionary; a failed lookup skips
        // this step.
        if (value != nullptr || !PyErr_Occurred()) {
            if (PyDict_SetItem(parent.ptr(), key.ptr(), py::dict().ptr()) == 0) return;
        }
        PyErr_Clear();  // the host's way below fails again, and reports it
    }
    updateDict(py::reinterpret_borrow<py::object>(parent), py::reinterpret_borrow<py::object>(key),
               py::dict());
}

void CalibrationManager::store_leaf(py::handle parent, py::handle key, py::object value) {
    if (PyDict_CheckExact(parent.ptr())) {
        PyObject* held = PyDict_GetItemWithError(parent.ptr(), key.ptr());
        // Only a free key is filled directly; an existing value is merged by updateDict instead.
        if (held == nullptr && !PyErr_Occurred() &&
            PyDict_SetItem(parent.ptr(), key.ptr(), value.ptr()) == 0)
            return;
        PyErr_Clear();
    }
    updateDict(py::reinterpret_borrow<py::object>(parent), py::reinterpret_borrow<py::object>(key),
               std::move(value));
}

py::object CalibrationManager::parse(py::object freq, py::object file_object,
                                     py::object export_to_json) {
    // A caller's stream leaves the frequency, the caches and path_cali_ as they were.
    bool from_stream = !file_object.is_none();
    py::object path = py::none();
    if (!from_stream) {
        freq_ = freq;
        reset_caches();
        // In web mode the store holds the table: only its frequency is set, and the store's answer
        // is returned without reading a file.
        if (web_flag()) return store().setFreq(freq_);
        path = searchCaliFile(".csv");
        logger_.info("Cali file path: %s", path);
        // A falsy path means no file was found; the table held before is kept.
        if (!truthy(path)) {
            py::object ret = make_ret("ERROR_BF_CALI_PATH", "Can not find file for Cali table");
            logger_.error("Can not find file for Cali table");
            return ret;
        }
        path_cali_ = path;
    }
    // A new table: the one held before (the shared built-in table among them) is let go.
    cali_table_ = py::dict();

    // ret starts as success and is replaced by read_rows only when basicCheck fails.
    py::object ret = make_ret();
    {
        bool parsed_header = false;
        bool end = false;
        ClosingStream file;  // the file opened here; a caller's stream stays open
        guarded(
            [&] {
                if (!from_stream) file.stream = open_csv_text(path);
                read_rows(from_stream ? file_object : file.stream, parsed_header, end, ret);
                // A failed basicCheck keeps its own record rather than the broken-file one.
                if (!is_ok(ret)) return;
                if (end) {
                    // For a stream, the log names the last searched path if there is one, and
                    // otherwise the stream's name attribute.
                    py::object name =
                        path_cali_ ? *path_cali_ : py::getattr(file_object, "name", py::str(""));
                    logger_.info("%s parsing done", name);
                } else {
                    // The rows ran out without an END row.
                    ret = make_ret("ERROR_BF_CALI_PARSE", "cali file is broken");
                    logger_.error("cali file is broken");
                }
            },
            [&] {
                ret = make_ret("ERROR_BF_CALI_PARSE", "parse exception");
                logger_.exception("parse exception");
            });
    }

    // The export runs whatever ret holds, after the block above has ended.
    if (truthy(export_to_json)) export_json_twin(from_stream);
    return ret;
}

void CalibrationManager::read_rows(py::handle stream, bool& parsed_header, bool& end,
                                   py::object& ret) {
    // Every write goes into the new dictionary that parse has just stored.
    py::dict table = py::reinterpret_borrow<py::dict>(*cali_table_);
    py::object rf_modes = module_attr("RFMode");
    auto level = [this](py::handle parent, py::handle key) { ensure_level(parent, key); };
    bool debug = logger_.isEnabledFor(Logger::DEBUG);

    RepeatedText data_mode(nullptr), data_board("BOARD_"), data_chip("DATA_CHIP_"),
        data_com("COM_");
    CsvRows rows(stream);
    CsvRow row;
    while (rows.next(row)) {
        if (row.size() == 0) continue;
        std::optional<std::string_view> found = row.key();
        if (!found) continue;  // no known key holds other characters
        std::string_view key = *found;
        auto f = [&row](std::size_t n) { return row.text(n); };

        // Header rows count only before the first COMDR or ELEDR row; later ones match no branch
        // below and are ignored.
        if (is_header_key(key) && !parsed_header) {
            py::object value = f(1);
            py::str name{std::string(key)};
            if (debug) logger_.debug("%s", join_texts({name, py::str(": "), value}));
            updateDict(table, name, value);
        } else if (key == "DR") {
            level(table, py::str("DR"));
            // The row lists the modes in reverse RFMode order: fields 1 and 2 hold the last
            // member's [min, max], and fields 3 and 4 the member before it.
            py::list modes = py::list(rf_modes);
            modes.attr("reverse")();
            std::size_t next = 1;
            for (auto mode : modes) {
                py::object min = row.to_float(next++);
                py::object max = row.to_float(next++);
                std::string name = mode.attr("name").cast<std::string>();
                if (debug)
                    logger_.debug("%s",
                                  name + "mode DR: {" + fixed6(min) + "~" + fixed6(max) + "}");
                updateDict(table["DR"], py::str(name), key_pair(min, max));
            }
        } else if (key == "OFFSET_TX" || key == "OFFSET_RX") {
            // "OFFSET_RX", for example, gives mode "RX".
            py::str mode{std::string(key.substr(key.find('_') + 1))};
            std::size_t next = 1;
            // Fields are consumed board by board, then IC, then channel: with 2 ICs of 4 channels
            // each, field 5 is BOARD_1, OFFSET_CHIP_2, CHANNEL_1.
            for (auto b : from_one(num_board_)) {
                py::str board = prefixed("BOARD_", b);
                level(table, board);
                level(table[board], mode);
                for (auto i : from_one(num_ic_per_board_)) {
                    py::str chip = prefixed("OFFSET_CHIP_", i);
                    level(table[board][mode], chip);
                    py::object channels = table[board][mode][chip];
                    for (auto c : from_one(num_channel_per_ic_))
                        store_leaf(channels, prefixed("CHANNEL_", c), row.to_int(next++));
                }
            }
        } else if (key == "COMDR" || key == "ELEDR") {
            // The first range row closes the header: basicCheck runs on the header rows read so
            // far, and a failure ends the read.
            if (!parsed_header) {
                ret = basicCheck(table);
                if (!is_ok(ret)) return;
            }
            py::object mode = f(1);
            py::object board = row.prefixed("BOARD_", 3);
            level(table, board);
            level(table[board], mode);
            py::list values;
            // Range values start at field 5, and empty fields such as trailing commas are skipped.
            for (std::size_t n = 5; n < row.size(); ++n) {
                if (auto text = row.ascii(n)) {
                    if (!text->empty()) values.append(row.to_float(n));
                } else if (py::len(f(n)) > 0) {
                    values.append(row.to_float(n));
                }
            }
            updateDict(table[board][mode], py::str(std::string(key)), values);
            parsed_header = true;
        } else if (key == "TEMPADC") {
            py::object board = row.prefixed("BOARD_", 2);
            // The same value from field 4 goes to both modes. The board and its TX and RX levels
            // must already exist from earlier rows, or the lookup raises.
            updateDict(child(table[board], py::str("TX")), py::str("TEMPADC"), f(4));
            updateDict(child(table[board], py::str("RX")), py::str("TEMPADC"), f(4));
        } else if (key == "TC") {
            py::object board = row.prefixed("BOARD_", 2);
            // Fields 4 and 5 form the TX pair, and fields 6 and 7 the RX pair.
            updateDict(child(table[board], py::str("TX")), py::str("TC"), key_pair(f(4), f(5)));
            updateDict(child(table[board], py::str("RX")), py::str("TC"), key_pair(f(6), f(7)));
        } else if (key == "COMSTEPDR") {
            py::object mode = f(1);
            py::object board = row.prefixed("BOARD_", 3);
            py::object com = row.prefixed("COM_", 6);
            py::object arm = child(table[board], mode);
            level(arm, py::str("COMSTEPDR"));
            // Fields 8 and 10 become the step's bounds pair, which appendComDictToList compares.
            updateDict(arm["COMSTEPDR"], com, key_pair(f(8), f(10)));
        } else if (key == "DATA") {
            py::object mode = data_mode.get(row, 1);
            py::object board = data_board.get(row, 3);
            py::object chip = data_chip.get(row, 5);
            py::object record_name = data_record_key(row);
            py::object com = data_com.get(row, 14);
            py::list record(4);
            // A record is [field 16 as int, field 17 as int, field 19 as float, field 20 as
            // float].
            record[0] = row.to_int(16);
            record[1] = row.to_int(17);
            record[2] = row.to_float(19);
            record[3] = row.to_float(20);
            // The board and mode levels must come from earlier range rows; only the IC and COM
            // step levels are created here.
            py::object arm = child(child(table, board), mode);
            level(arm, chip);
            py::object steps = child(arm, chip);
            level(steps, com);
            // A repeated record key overwrites the earlier record.
            set_item(child(steps, com), record_name, record);
        } else if (key == "END") {
            // Rows after END are still read.
            end = true;
        }
    }
}

}  // namespace orvo::tables
