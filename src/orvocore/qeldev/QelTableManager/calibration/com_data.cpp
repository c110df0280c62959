/*
 * Answers the correction-data queries of the calibration table: which COM steps suit a gain range,
 * and each board's correction records for given channels, gains and phases. searchComStepDR reads
 * step ranges from the web gain-range cache or from the file table and filters them with
 * appendComDictToList. getComData builds one record key per channel and COM step for each board.
 * In file mode it reads those records from the parsed table. In web mode it queues each board's
 * requests in the store, sends them with the last board's request and regroups every board's reply
 * by COM step. Web replies are cached in all_com_data_map_ under the full set of request keys.
 */
#include <climits>
#include <string>

#include "calibration/calibration.hpp"
#include "platform/arguments.hpp"
#include "platform/guard.hpp"
#include "platform/numbers.hpp"
#include "platform/text_format.hpp"

namespace orvo::tables {

namespace {

std::string text(py::handle value) { return py::str(value).cast<std::string>(); }

// One reply of a board: consecutive keys of a COM step form that step's record list.
py::dict regroup(py::handle reply) {
    // Any dict subclass is accepted; other replies raise TypeError.
    if (!PyDict_Check(reply.ptr())) throw py::type_error("ComData reply is not a dict");
    py::dict grouped;
    py::str current("");
    py::list records;
    for (auto item : py::reinterpret_borrow<py::dict>(reply)) {
        // Part 2 of the dotted key is taken as the COM step, matching the mode, chip, COM, record
        // order in which requests are joined. A key with fewer than three parts raises IndexError.
        py::list parts = py::str(item.first).attr("split")(".");
        py::object com = parts[2];
        // A run of keys with the same step shares one list, and a step that returns after another
        // starts a fresh list that replaces the earlier one. For example, keys for COM_1, COM_1
        // and COM_2 give {COM_1: [a, b], COM_2: [c]}.
        if (!com.equal(current)) {
            current = com;
            records = py::list();
        }
        records.append(item.second);
        grouped[com] = records;
    }
    return grouped;
}

// A channel's position in the gain and phase lists: channel - 1.
py::object channel_index(py::handle channel) {
    if (PyLong_CheckExact(channel.ptr())) {
        long n = PyLong_AsLong(channel.ptr());
        // Fast path for an exact int. LONG_MIN is excluded because subtracting 1 would overflow,
        // and an overflow error is cleared so the host subtraction below handles the value.
        if (!(n == -1 && PyErr_Occurred()) && n > LONG_MIN) return py::int_(n - 1);
        PyErr_Clear();
    }
    // Any other value (a bool, an int subclass, a float) is reduced by the host's own subtraction,
    // so it indexes the lists as the host would.
    return channel - py::int_(1);
}

}  // namespace

py::list CalibrationManager::appendComDictToList(py::object com_dict, py::object min,
                                                 py::object max) {
    py::list names;
    for (auto item : com_dict.attr("items")()) {
        py::object name = item[py::int_(0)];
        py::object bounds = item[py::int_(1)];
        // A step is chosen when bounds[1] is at most min and bounds[0] is at least max. For
        // example, bounds [10, 2] with min 5 and max 8 pass, since 2 <= 5 and 10 >= 8.
        if (host_float(bounds[py::int_(1)]) <= min && host_float(bounds[py::int_(0)]) >= max)
            names.append(name);
    }
    return names;
}

py::list CalibrationManager::searchComStepDR(py::object board, py::object rf_mode_str,
                                             py::object min, py::object max, py::object) {
    py::str brd_name = prefixed("BOARD_", board);
    py::object steps;
    if (web_flag()) {
        bool found = false;
        for (auto mode : module_attr("RFMode")) {
            if (!py::object(mode.attr("name")).equal(rf_mode_str)) continue;
            // board is 1-based; the web range cache is indexed by the mode's value, then by board
            // - 1.
            steps = getXXXDR(py::str("COMSTEPDR"))[mode.attr("value")][board - py::int_(1)];
            found = true;
            break;
        }
        // An rf_mode_str that names no RFMode member raises KeyError with that text.
        if (!found) throw py::key_error(text(rf_mode_str));
    } else {
        // For board 2 in TX mode, for example, this reads table["BOARD_2"]["TX"]["COMSTEPDR"].
        steps = table()[brd_name][rf_mode_str]["COMSTEPDR"];
    }
    py::list names = appendComDictToList(steps, min, max);
    logger_.debug("Search COMSTEPDR -> COM list: %s", names);
    return names;
}

// The replies of one web-mode call, one per board: from the cache, or sent with the last
// board's request (which carries the queued requests of the other boards).
py::object CalibrationManager::web_com_replies(const py::tuple& cache_key, const py::list& ic_keys,
                                               const py::str& brd_name, bool single_board,
                                               bool& cached) {
    py::object replies = py::none();
    // A cached None counts as not cached.
    if (all_com_data_map_.contains(cache_key)) replies = all_com_data_map_[cache_key];
    cached = !replies.is_none();
    if (cached) {
        logger_.debug("[ComData] Fetched from cache");
    } else {
        // true sends the requests queued for the other boards together with this one; RetData
        // holds the replies.
        replies = store().query(ic_keys, brd_name, py::bool_(true)).attr("RetData");
        // The store hands the answer of a single key out bare: file it back under that key.
        if (single_board && py::len(ic_keys) == 1) {
            py::dict wrapped;
            wrapped[py::str(".").attr("join")(ic_keys[0])] = replies;
            replies = wrapped;
        }
    }
    // The store's query cache is cleared on both the cached and the sent path, so requests queued
    // for earlier boards never carry over into the next call.
    store().cleanQueryCache();
    // A single dict reply becomes a one-item list, so the caller always iterates one reply per
    // board.
    if (PyDict_Check(replies.ptr())) {
        py::list one;
        one.append(replies);
        return one;
    }
    return replies;
}

// One board's records per COM step from the file table; a missing record is only logged.
py::dict CalibrationManager::file_com_data(const py::str& brd_name, py::handle rf_mode_str,
                                           const py::str& chip_key, const py::dict& com_key_dict) {
    py::dict com_data;
    // com_key_dict is this call's own dictionary: no caller holds it.
    for (auto item : com_key_dict) {
        py::object com = py::reinterpret_borrow<py::object>(item.first);
        py::list records;
        py::object stored;  // looked up at the first key: a step without keys reads nothing
        for (auto key : item.second) {
            if (!stored)
                stored = child(child(child(child(table(), brd_name), rf_mode_str), chip_key), com);
            // A missing record is skipped, so that step's record list ends up shorter than its key
            // list.
            if (!has_item(stored, key)) {
                if (logger_.isEnabledFor(Logger::ERROR))
                    logger_.error("%s", "[" + text(com) +
                                            "] Can not find the ComData from key: " + text(key));
                continue;
            }
            records.append(child(stored, key));
        }
        // Every step gets an entry, which is an empty list when none of its records were found.
        com_data[com] = records;
    }
    if (logger_.isEnabledFor(Logger::DEBUG))
        logger_.debug("%s", "[ComData] Fetched from " + text(brd_name) + ": " + text(com_data));
    return com_data;
}

py::list CalibrationManager::getComData(py::object rf_mode_str, py::object board, py::object chip,
                                        py::object channel, py::object gain, py::object phase,
                                        py::object com_list) {
    // All four arguments must be lists before anything is read.
    require_list(channel, "channel");
    require_list(gain, "gain");
    require_list(phase, "phase");
    require_list(com_list, "com_list");

    bool web = web_flag();
    bool debug = logger_.isEnabledFor(Logger::DEBUG);
    py::list result;
    guarded(
        [&] {
            py::str chip_key = prefixed("DATA_CHIP_", chip);
            py::list board_keys;  // per board, its dotted request keys: the cache key
            // board is a count of boards, taken through __index__: 3 visits BOARD_1 to BOARD_3,
            // and a float raises TypeError.
            py::object count = py::reinterpret_steal<py::object>(PyNumber_Index(board.ptr()));
            if (!count) throw py::error_already_set();
            long boards = count.cast<long>();
            for (long i = 0; i < boards; ++i) {
                py::int_ index(i);
                // Boards are named from 1, while gain, phase and com_list are indexed from 0.
                py::str brd_name("BOARD_" + std::to_string(i + 1));
                bool last = i == boards - 1;
                if (debug)
                    logger_.debug(
                        "%s", "[ComData] key: " + format_value(rf_mode_str) + ", " +
                                  std::to_string(i) + "/" + format_value(host_int(chip)) + "/" +
                                  text(channel) + " gain/phase: " + text(gain[index]) + "/" +
                                  text(phase[index]) + " with com list: " + text(com_list[index]));

                py::dict com_key_dict;  // COM step -> its keys
                py::list ic_keys;
                py::object gains, phases;  // taken at the first channel, as the keys need them
                // Each COM step of a board pairs with the same channel list; gains and phases come
                // from that board's entry.
                for (auto com : com_list[index]) {
                    py::list keys;
                    for (auto ch : channel) {
                        if (!gains) {
                            gains = gain[index];
                            phases = phase[index];
                        }
                        // Channels are 1-based: channel 3 reads gains[2] and phases[2].
                        py::object at = channel_index(ch);
                        py::str key = record_key(ch, gains[at], phases[at]);
                        if (web) {
                            py::list request;
                            request.append(rf_mode_str);
                            request.append(chip_key);
                            request.append(com);
                            request.append(key);
                            keys.append(request);
                            // ic_keys collects every request of this board across its COM steps,
                            // while keys holds only those of one step.
                            ic_keys.append(request);
                        } else {
                            keys.append(key);  // the file table needs no request list
                        }
                    }
                    com_key_dict[com] = keys;
                }

                if (!web) {
                    result.append(file_com_data(brd_name, rf_mode_str, chip_key, com_key_dict));
                    continue;
                }
                py::list dotted;
                for (auto request : ic_keys) dotted.append(py::str(".").attr("join")(request));
                board_keys.append(py::tuple(dotted));
                // Earlier boards only queue their requests (false); the last board's call sends
                // them all.
                if (!last) {
                    store().query(ic_keys, brd_name, py::bool_(false));
                    continue;
                }
                // The cache key is a tuple of per-board tuples of dotted keys, so a call with the
                // same requests on every board reuses the stored replies.
                py::tuple cache_key(board_keys);
                bool cached = false;
                py::object replies =
                    web_com_replies(cache_key, ic_keys, brd_name, boards == 1, cached);
                if (debug)
                    logger_.debug("%s", "[ComData] Fetched from " + format_value(host_int(board)) +
                                            " boards: " + text(replies));
                // regroup raises on a non-dict reply before the cache is written.
                for (auto reply : replies) result.append(regroup(reply));
                // Cached only once every reply could be regrouped.
                if (!cached) all_com_data_map_[cache_key] = replies;
            }
        },
        [&] {
            logger_.exception("Exception to fetch ComData");
            // Requests queued for earlier boards, or a failed batch, must not reach the next call.
            if (web) clean_store_queue();
        });
    return result;
}

}  // namespace orvo::tables
