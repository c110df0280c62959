/*
 * Defines the beam-table and kit-field enumerations on the module through make_flag and make_enum.
 * numbered gives names consecutive values from 0, in the order listed. BTModeFilter and
 * BTSetOption are flags with explicit values.
 */
#include <initializer_list>

#include "common/common.hpp"
#include "platform/enums.hpp"

namespace orvo::tables {

namespace {
EnumMembers numbered(std::initializer_list<const char*> names) {
    EnumMembers members;
    int value = 0;
    for (const char* name : names) members.emplace_back(name, py::int_(value++));
    return members;
}
}  // namespace

void define_beam_table_enums(py::module_& m) {
    // ALL is 3, the bitwise OR of TX 1 and RX 2.
    m.attr("BTModeFilter") = make_flag(
        "BTModeFilter", {{"TX", py::int_(1)}, {"RX", py::int_(2)}, {"ALL", py::int_(3)}}, m);
    // The UI_ values combine the base bits: UI_EXPORT 3 is VALIDATE|GET, UI_SAVE_UPSERT 5 is
    // VALIDATE|SAVE, UI_SAVE_REPLACE 13 is VALIDATE|SAVE|REPLACE_ALL, and UI_IMPORT carries the
    // same value 1 as VALIDATE.
    m.attr("BTSetOption") = make_flag("BTSetOption",
                                      {{"VALIDATE", py::int_(1)},
                                       {"GET", py::int_(2)},
                                       {"SAVE", py::int_(4)},
                                       {"REPLACE_ALL", py::int_(8)},
                                       {"UI_IMPORT", py::int_(1)},
                                       {"UI_EXPORT", py::int_(3)},
                                       {"UI_SAVE_UPSERT", py::int_(5)},
                                       {"UI_SAVE_REPLACE", py::int_(13)}},
                                      m);
    // _version comes first with the text "2.0.0", followed by VERSION 0 through RX 6.
    EnumMembers fields{{"_version", py::str("2.0.0")}};
    for (auto& member : numbered({"VERSION", "SN", "DEV_TYPE", "FREQ", "LUMO_NAME", "TX", "RX"}))
        fields.push_back(member);
    m.attr("BTField") = make_enum("BTField", fields, m);
    // beam_description is 0 and deg is 11.
    m.attr("BTBeamField") =
        make_enum("BTBeamField",
                  numbered({"beam_description", "beam_type", "beam_config", "db", "theta", "phi",
                            "channel_config", "board_", "common_db", "channel_", "sw", "deg"}),
                  m);
}

// LUMO_NAME is 0 through OFFSET_RX 7.
void define_lumo_field(py::module_& m) {
    m.attr("LumoField") =
        make_enum("LumoField",
                  numbered({"LUMO_NAME", "DEV_TYPE", "TYPE", "SPACING", "STEERING_H", "STEERING_V",
                            "OFFSET_TX", "OFFSET_RX"}),
                  m);
}

}  // namespace orvo::tables
