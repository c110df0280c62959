#include "calibration/calibration.hpp"
#include "platform/host.hpp"
#include "platform/numbers.hpp"

namespace orvo::tables {

py::str prefixed(const char* prefix, py::handle number) {
    return py::str(std::string(prefix) + py::str(number).cast<std::string>());
}

py::list key_pair(py::object first, py::object second) {
    py::list out;
    out.append(first);
    out.append(second);
    return out;
}

py::list chain_group_keys(py::handle num_board, py::handle num_ic_per_board) {
    py::list keys;
    for (auto g : host_attr("builtins", "range")(num_board * num_ic_per_board))
        keys.append(prefixed("BOARD_", g + py::int_(1)));
    return keys;
}

// The host's int() truncates toward zero and never writes "-0"; an integer gain is
// multiplied exactly.
py::str record_key(py::handle channel, py::handle gain, py::handle phase) {
    py::object code = host_int(gain * py::int_(10));
    return py::str(py::str(channel).cast<std::string>() + "_" + py::str(code).cast<std::string>() +
                   "_" + py::str(phase).cast<std::string>());
}

}  // namespace orvo::tables
