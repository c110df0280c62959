// Beam-pattern tables: the beam table of one beamformer device for its current frequency and
// antenna kit, its JSON file (or the owner's forwarders in web mode), default beams built from
// the calibration gain ranges, single and batch beam edits and the upgrade of old tables.
#pragma once

#include <pybind11/pybind11.h>

#include <optional>

#include "platform/logger.hpp"

namespace orvo::tables {
namespace py = pybind11;

class BeamManager {
  public:
    BeamManager(py::object sn, py::object devtype, py::object num_beam, py::object rf_layout,
                py::object check_funcs, py::object is_web_mode);

    // State kept current by the owner (manager.cpp).
    void updateFreq(py::object freq, py::object dr, py::object com_dr, py::object ele_dr);
    void updateLumo(py::object kit_name);
    py::object getBeamIdStorage() const;

    // Loading and the table file (loading.cpp, table_file.cpp, upgrade.cpp).
    py::object load(py::object freq, py::object lumo, py::object callback);
    py::object generateDefaultBeamTableFile();
    py::object saveToBeamTableFile(py::object callback, py::object new_table);

    // Default beams and lookup (default_beams.cpp).
    void generateDefaultBeam(py::handle beam, py::handle beam_type, py::handle mode);
    py::object getBeamPattern(py::object mode, py::object beam_id);

    // One beam (set_beam.cpp, channel_validation.cpp).
    py::object setBeamPattern(py::object mode, py::object beam_id, py::object beam_type,
                              py::object config, py::object description, py::object save);
    py::object validateChannelConfig(py::handle config, py::handle mode);

    // Whole RF modes (batch.cpp).
    py::object getBatchBeamPattern(py::object mode_filter, py::object callback);
    py::object setBatchBeamPattern(py::object batch_config, py::object option, py::object callback);

    // Members the host may read under their mangled names; an absent one is AttributeError.
    py::object beam_table() const { return table_; }
    py::object web_mode() const { return web_mode_; }
    py::object beam_check() const { return beam_check_; }
    py::object ic_gain_check() const { return ic_gain_check_; }
    py::object default_dir() const;
    py::object path() const;
    py::object sn() const { return sn_; }
    py::object devtype() const { return devtype_; }
    py::object num_beam() const { return num_beam_; }
    py::object freq() const { return freq_; }
    py::object dr() const { return dr_; }
    py::object com_dr() const { return com_dr_; }
    py::object ele_dr() const { return ele_dr_; }
    py::object lumo() const { return lumo_; }
    py::object num_board() const { return num_board_; }
    py::object num_ic_per_board() const { return num_ic_per_board_; }
    py::object num_channel_per_ic() const { return num_channel_per_ic_; }
    py::object total_ch() const { return total_ch_; }

  private:
    py::object loading_failure();               // logs "BeamTable loading exception" (in a handler)
    py::object read_or_generate();              // the load from the file on; guarded by load()
    py::object upgrade_v110(py::handle table);  // none when done, else its failure record
    py::object convert_channels(const py::dict& entry, const py::str& mode_name,
                                py::handle mode_value, long long total, long long per_ic,
                                py::dict& converted);
    py::object set_steered(py::handle mode, const py::dict& beam, const py::object& type,
                           const py::object& config, const py::object& description,
                           py::object& result);
    py::object set_channels(py::handle mode, const py::dict& beam, const py::str& id_text,
                            const py::object& type, const py::object& config,
                            const py::object& description, py::object& result);

    Logger logger_;
    py::object web_mode_;
    py::object beam_check_;
    py::object ic_gain_check_;
    std::optional<py::object> default_dir_;  // absent in web mode
    std::optional<py::object> path_;         // absent in web mode
    py::object sn_;
    py::object devtype_;
    py::object num_beam_;
    py::object freq_;
    py::object dr_;
    py::object com_dr_;
    py::object ele_dr_;
    py::object lumo_;
    py::object num_board_;
    py::object num_ic_per_board_;
    py::object num_channel_per_ic_;
    py::object total_ch_;
    py::object table_;
};

void define_beam_manager(py::module_& m);

namespace beam {

// "Beam_Configuration_<sn>_<freq>GHz[_<kit>].json"; a kit name that is not text is a TypeError.
py::str table_file_name(py::handle sn, py::handle freq, py::handle lumo);

// False when the file name holds "/", "\\" or NUL and so could name a file elsewhere.
bool keeps_in_directory(py::handle file_name);

}  // namespace beam

}  // namespace orvo::tables
