// Antenna-kit tables: the kits of one beamformer device, one CSV file per kit in the files
// directory or the table the owner's kit list provider hands in; selection, reading, editing,
// saving, renaming and deleting, with time-stamped custom names and forwarding to a remote owner.
#pragma once

#include <pybind11/pybind11.h>

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/common.hpp"
#include "platform/known_file.hpp"
#include "platform/logger.hpp"
#include "platform/os_calls.hpp"

namespace orvo::tables {
namespace py = pybind11;

struct KitFile;

// How a kit is renamed: by the reading, which stamps an unstamped custom kit it has just read; by
// an edit, to a stamped new name; or to a name given as it is (a private call). Each moves only
// the file the kit was last read from or saved to.
enum class RenameWay { reading, edit, given_name };

struct RenameRequest {
    RenameWay way;
    py::object old_name;
    py::object new_name;    // stamped (reading, edit), or as given
    py::object stamp_base;  // reading, edit: the base of the next free stamp
    py::object record;      // what the kit's file holds once renamed

    // The reading's rename of the unstamped custom kit `name` just read, to `stamped`.
    static RenameRequest reading(py::object name, py::object stamped, py::object record) {
        py::object base = name;
        return {RenameWay::reading, std::move(name), std::move(stamped), std::move(base),
                std::move(record)};
    }
    // An edit's rename of `old_name` to `stamped`, made from the name `base` given.
    static RenameRequest edit(py::object old_name, py::object base, py::object stamped,
                              py::object record) {
        return {RenameWay::edit, std::move(old_name), std::move(stamped), std::move(base),
                std::move(record)};
    }
    // A rename to `new_name` as given; the record is the one the table holds under it.
    static RenameRequest given_name(py::object old_name, py::object new_name) {
        return {RenameWay::given_name, std::move(old_name), std::move(new_name), py::none(),
                py::none()};
    }
};

// What a local kit rename did; the table follows it.
struct KitRename {
    enum State {
        renamed,     // the file moved: the table holds the new name
        moved_away,  // the kit's file moved on (renamed, removed or changed by another process):
                     // the table holds neither name
        no_file,     // a kit that never had a file, renamed in memory
        failed,      // nothing changed
    };
    State state = failed;
    py::object name;               // the kit's name in the table: the new one once renamed
    py::object result;             // OK, or the failure record
    py::object path = py::none();  // renamed: the kit's file
    KnownFile file;                // renamed: that file as this process left it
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

    // The refusal to remove `kitName` (by a checked deletion or a rename): not listed, or not
    // custom; nothing when it may go on.
    std::optional<py::object> removal_refusal(py::handle kitName);

    // Renames a kit locally (kit_renaming.cpp): the one path of every local rename, and the one
    // place where the table follows it. It moves the kit's own file to a free new name and
    // rewrites it with the new name row and record, in one checked change of that file (locks
    // and leases are waited for until `budget` is spent). Never raises but for an interrupt.
    KitRename rename_kit(RenameRequest& request, const WaitBudget& budget);
    // The steps of rename_kit, setting `out` to what they did; the failure record or OK.
    py::object move_kit(RenameRequest& request, KitRename& out, const WaitBudget& budget);
    // Moves the locked file to the first free new name: its path, or nothing when the file
    // moved on first.
    std::optional<py::object> take_free_name(RenameRequest& request, const KnownFile& known,
                                             const FileChange& change, const WaitBudget& budget);
    // Writes the new name row and record into the moved file (or the file of its own `own`, for
    // a file of several links): false, nothing written, when the new name no longer leads to it.
    bool rewrite_moved_kit(const RenameRequest& request, KitRename& out, const FileChange& change,
                           std::optional<NewFile>& own, const WaitBudget& budget);
    // The kit's file moved on: an edit or a given-name rename raises; a reading logs it.
    py::object kit_moved_away(const RenameRequest& request, KitRename& out, py::handle path);
    // The same after the check that an edit or a given-name rename makes first.
    KitRename rename_checked(RenameRequest& request);
    // Makes the table follow `outcome` of `request`.
    void follow(const RenameRequest& request, const KitRename& outcome);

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

    // Reads the listed kit file `path` into the table; `read` maps each file read to the name its
    // kit has in the table (None: no kit). True when the kit moved on meanwhile (another process
    // renamed or removed its file), so that the directory must be listed again.
    // Locks and leases of others are waited for out of `budget`, the whole reading's.
    bool read_kit_file(py::handle path, py::dict& read, const WaitBudget& budget);

    // Lists the kit files of the directory into `paths`: true when the listing is whole. Entries
    // come in the file system's order, not by name, so a listing made while a file is renamed (by
    // any program) can miss it; two listings in a row cannot both miss it, so the directory is
    // listed until two agree, a bounded number of times.
    bool list_kit_files(py::list& paths);

    // Drops from `read`, and their kits from the table, the files that `paths` no longer lists.
    void drop_unlisted(py::dict& read, py::handle paths);

    // After a custom kit was read: gives a kit whose name lacks a valid stamp its full name by
    // renaming it; nothing when the name is valid.
    std::optional<KitRename> check_custom_name(py::object name, py::handle record,
                                               const WaitBudget& budget);

    // The kit file of `name`: the one it was last read from or saved to.
    void remember_file(py::handle name, const KnownFile& file);
    std::optional<KnownFile> file_of(py::handle name) const;
    void forget_file(py::handle name);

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
    py::dict files_;  // kit name -> its KnownFile, in a capsule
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
