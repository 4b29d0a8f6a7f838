// The bed mesh's profile store: named meshes read from the configuration at start,
// BED_MESH_PROFILE to load, save and remove them, and the sections "bed_mesh NAME" of the
// saved-configuration block, which SAVE_CONFIG makes permanent. No profile is loaded on
// its own: a mesh is active only after a calibration or a LOAD.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "motionhost/internal/configfile/wrapper.h"
#include "motionhost/internal/extras/bed_mesh/zmesh.h"
#include "motionhost/internal/gcode/dispatch.h"

namespace zelto::bed_mesh {

class BedMesh;

struct MeshProfile {
  Matrix Points;
  MeshParams Params;
};

// The points option of a saved profile: each row on a line of its own, values with six
// decimals.
std::string FormatProfilePoints(const Matrix& points);
// A name that becomes a section header of the saved configuration holds no line break,
// bracket or control character; otherwise a command error.
common::Status CheckProfileName(const std::string& name);

class ProfileManager {
 public:
  static common::Result<std::unique_ptr<ProfileManager>> New(const configfile::ConfigWrapper& config,
                                                             BedMesh* bedmesh);

  // name → {points, mesh_params}, a new map on every call.
  value::Map GetProfiles() const;
  std::optional<MeshProfile> GetProfile(const std::string& name) const;
  common::Status LoadProfile(const std::string& name);
  common::Status SaveProfile(const std::string& name);
  common::Status RemoveProfile(const std::string& name);
  // Schedules the sections of profiles of another format version for removal.
  common::Status CheckIncompatibleProfiles();
  const std::vector<std::string>& IncompatibleProfiles() const { return incompatible_; }

 private:
  using Profiles = std::map<std::string, MeshProfile>;
  ProfileManager(configfile::Printer* printer, BedMesh* bedmesh) : printer_(printer), bedmesh_(bedmesh) {}
  common::Status CmdBedMeshProfile(gcode::GCodeCommand& gcmd);
  common::Result<std::shared_ptr<configfile::PrinterObject>> ConfigFile() const;

  std::string name_;
  configfile::Printer* printer_;
  BedMesh* bedmesh_;
  std::shared_ptr<gcode::GCodeDispatch> gcode_;
  // Replaced, never changed in place, so a map handed out stays as it was.
  std::shared_ptr<const Profiles> profiles_ = std::make_shared<const Profiles>();
  std::vector<std::string> incompatible_;
};

}  // namespace zelto::bed_mesh
