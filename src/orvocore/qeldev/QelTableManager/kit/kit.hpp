// Antenna-kit tables: the kits of one beamformer device, one CSV file per kit in the files
// directory or the table the owner's kit list provider hands in; selection, reading, editing,
// saving, renaming and deleting, with time-stamped custom names and forwarding to a remote owner.
#pragma once

#include <pybind11/pybind11.h>

#include <optional>
#include <string>
#include <vector>

#include "common/common.hpp"
#include "platform/logger.hpp"

namespace orvo::tables {
namespace py = pybind11;

struct KitFile;

// What a local kit rename did.
struct KitRename {
    enum State { renamed, gone, failed };
    State state;
    py::object name;    // the kit's name in the table: the new one once renamed
    py::object result;  // OK, or the failure record
};

class LumoManager {
  public:
    LumoManager(py::object devtype, py::object total_ch, py::object path, py::object num_polar,
                py::object support_dev, py::object is_web_mode);

    // Selection and lookup (manager.cpp).
    py::object selectLumo(py::object kitName);
    py::object getLumoInfo(py::object kitName, py::object local);

    // Kit files: writing, deleting, renaming (kit_file_writing.cpp, kit_deletion.cpp,
    // kit_renaming.cpp).
    py::object saveLumoFile(py::object kitName, py::object callback, py::object check,
                            py::object context);
    py::object deleteLumoInfo(py::object kitName, py::object callback, py::object check);
    py::object renameLumo(py::object oldName, py::object newName, py::object callback);
    void writeCSVRow(py::object writer, py::object table, py::object field);

    // Custom names (custom_names.cpp).
    py::str computeLumoFullName(py::object kitName);
    static bool checkLumoTimeFormat(py::object time_str);

    // Reading and listing (kit_reading.cpp).
    py::list getLumoTablePath();
    py::object parse();
    py::object getLumoList(py::object force_refresh, py::object callback);

    // Editing (editing.cpp).
    py::object setLumoInfo(py::object kitName, py::object spacing, py::object steeringH,
                           py::object steeringV, py::object offsetTx, py::object offsetRx,
                           py::object custom, py::object callback, py::object dev_type,
                           py::object newKitName);
    bool checkLumoField(py::object field_name, py::object field);

    // Attributes the host reads.
    py::object devtype() const { return devtype_; }
    py::object num_polarization() const { return num_polar_; }
    py::object support_devs() const { return support_devs_; }
    py::object total_ch() const { return total_ch_; }
    py::object lumo_name() const { return lumo_name_; }
    py::object web_mode() const { return web_mode_; }
    py::dict table() const { return table_; }
    py::object default_dir() const;  // a Path, or AttributeError in web mode
    py::dict field_limit() const { return field_limit_; }

  private:
    // The kit file of `kitName` in the files directory; fails (touching nothing) without a
    // files directory or when the name is not a single file-name component.
    py::str kit_path(py::handle kitName) const;

    // The text of the kit file of `kitName` holding `record`.
    py::str kit_text(py::handle kitName, py::handle record);

    // The refusal of a checked deletion (not listed, not custom), or nothing when it may go on.
    std::optional<py::object> deletion_refusal(py::handle kitName);

    // Renames the kit `oldName` (record `record`) to `newName` by moving its file, `old_path`
    // (none: the old name's kit file), then saving it under the new name, which rewrites its name
    // row. With a stamp base `restamp` the new name never replaces a file: a stamp taken meanwhile
    // moves on to the next free one. The table has followed the outcome when this returns: the
    // new name in place of the old once the file moved (even when the save then failed), the old
    // name gone with a file that is gone, nothing changed on failure. A file gone while the kit
    // files are read (another process renamed or removed it) is no error; otherwise it is.
    KitRename move_kit(py::object oldName, py::object newName, py::object restamp,
                       py::object record, py::object old_path);

    // setLumoInfo's rename of the stored custom kit `kitName` to a stamped `newKitName`, with the
    // new `record`; `kitName` becomes the kit's name. Returns the failure record, if any.
    std::optional<py::object> rename_edited(py::object& kitName, py::object newKitName,
                                            py::object record, py::object callback);

    // The full name of `kitName` for a rename: stamped with the current hundredth, or the next
    // one that no kit of the table and no kit file already has.
    py::str free_full_name(py::object kitName);
    bool name_taken(const py::str& name) const;

    // Reads the rows of the open kit file `path` into `kit`, as far as its rules let it.
    void read_rows(py::handle stream, py::handle path, KitFile& kit);

    // Reads the kit file `path` into the table (a custom kit renamed, its new file added to
    // `read`). True when the file has gone: another process renamed or removed it.
    bool read_kit_file(py::handle path, py::set& read);

    // After a file was read: gives an unstamped custom kit its full name by renaming it.
    // Returns the name the kit has in the table then, or None when its file had gone.
    py::object check_custom_name(py::object name, py::handle record, py::handle path);

    py::object names_in_table() const;
    py::object fail(const char* msg) const;  // ERROR_BF_LUMO with `msg`, logged at error level
    py::object exception_result() const;     // ERROR_BF_LUMO "exception", logged with the trace

    Logger logger_;
    py::object devtype_;
    py::object num_polar_;
    py::object support_devs_;
    py::object total_ch_;
    py::object lumo_name_;
    py::object web_mode_;
    py::dict table_;
    std::optional<py::str> default_dir_;
    py::dict field_limit_;
    py::object offset_count_;           // offset values of every polarisation
    std::vector<py::str> field_names_;  // LumoField member names in declaration order
};

// float(value) and int(value) as the host computes them (conversions.cpp).
py::object as_float(py::handle value);
py::object as_int(py::handle value);

// True when `name` is a text usable as one file-name component: not empty, no "/", "\" or
// NUL, not "." or "..".
bool is_single_component(py::handle name);

void define_lumo_table_manager(py::module_& m);

}  // namespace orvo::tables
