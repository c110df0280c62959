/*
 * Checks a channel-by-channel beam config one IC at a time. For each of boards x ICs-per-board
 * groups it gathers the gains of that IC's channels and the group's common gain. It hands them to
 * the IC gain check supplied at construction. The first group that fails ends the loop with an
 * error result. Passing groups are only logged at debug level.
 */
#include "beam/beam.hpp"
#include "beam/names.hpp"

namespace orvo::tables {

using beam::names;

py::object BeamManager::validateChannelConfig(py::handle config, py::handle mode) {
    const beam::Names& n = names();
    py::object groups = py::reinterpret_borrow<py::object>(config)[n.k_channel_config];
    // Every channel group: one per IC, boards x ICs per board.
    PyObject* product = PyNumber_Multiply(num_board_.ptr(), num_ic_per_board_.ptr());
    if (product == nullptr) throw py::error_already_set();
    long long count = beam::as_count(py::reinterpret_steal<py::object>(product));
    // The per-IC count is read only when there are groups. With zero groups the loop is skipped
    // and OK is returned.
    long long per_ic = count > 0 ? beam::as_count(num_channel_per_ic_) : 0;
    for (long long i = 0; i < count; ++i) {
        py::str number(std::to_string(i + 1));
        py::object group = groups[beam::group_key(i + 1)];
        py::object common = group[n.k_common_db];
        py::list gains;
        // A missing group, channel or gain key raises an exception rather than failing the check.
        for (long long m = 1; m <= per_ic; ++m) gains.append(group[beam::channel_key(m)][n.k_db]);
        if (logger_.isEnabledFor(Logger::DEBUG))
            logger_.debug(py::str("Checking board_") + number + py::str(" gain list: ") +
                          beam::shown(gains) + py::str(" with common gain: ") +
                          beam::shown(common));
        // The check gets the mode, the 0-based group index, the gains in channel order and the
        // common gain.
        py::object checked = ic_gain_check_(mode, py::int_(i), gains, common);
        if (!beam::is_ok(checked)) {
            py::str msg = py::str("Checking board_") + number + py::str(" gain list failed");
            py::object ret = beam::ret_fail(n.error_beam, msg);
            logger_.error(msg);
            return ret;
        }
        if (logger_.isEnabledFor(Logger::DEBUG))
            logger_.debug(py::str("Checked  board_") + number + py::str(" gain list: ") +
                          beam::shown(gains));
    }
    return beam::ret_ok();
}

}  // namespace orvo::tables
