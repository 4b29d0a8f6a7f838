// The "bed_mesh" printer object: the G-code move transform that lifts or lowers every
// move by the active mesh, cut into segments so that the nozzle follows the bed and
// faded out over a height range, and whose position read-back inverts the correction.
// It owns the active mesh, the fade settings, BED_MESH_OUTPUT, BED_MESH_MAP,
// BED_MESH_CLEAR and BED_MESH_OFFSET, the status "bed_mesh" and the endpoints
// "bed_mesh/dump_mesh" and "bed_mesh/cancel_calibration"; the calibration and the
// profile store install meshes through SetMesh.
//
// Everything runs on the reactor thread.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "common/error.h"
#include "motionhost/internal/configfile/printer_interface.h"
#include "motionhost/internal/configfile/wrapper.h"
#include "motionhost/internal/extras/bed_mesh/calibrate.h"
#include "motionhost/internal/extras/bed_mesh/probe_manager.h"
#include "motionhost/internal/extras/bed_mesh/profiles.h"
#include "motionhost/internal/extras/bed_mesh/zmesh.h"
#include "motionhost/internal/extras/gcode_move/gcode_move.h"
#include "motionhost/internal/extras/homing/interfaces.h"
#include "motionhost/internal/gcode/dispatch.h"
#include "motionhost/internal/webhooks/webhooks.h"

namespace zelto::bed_mesh {

// Cuts a move where the mesh correction along it has changed by `split_delta_z`, looking
// every `move_check_distance` mm.
class MoveSplitter {
 public:
  static common::Result<MoveSplitter> New(const configfile::ConfigWrapper& config);

  void Initialize(std::shared_ptr<const ZMesh> mesh, double fade_offset);
  void BuildMove(const std::vector<double>& prev, const std::vector<double>& next, double factor);
  bool TraverseComplete() const { return traverse_complete_; }
  // The next segment, written into `out`; false when the traverse is complete.
  common::Result<bool> Split(std::vector<double>& out);

 private:
  double CalcZOffset(const std::vector<double>& pos) const;

  double split_delta_z_ = 0.025;
  double move_check_distance_ = 5;
  std::shared_ptr<const ZMesh> mesh_;
  double fade_offset_ = 0;
  std::vector<double> prev_pos_, next_pos_, current_pos_;
  std::vector<bool> axis_move_;
  double z_factor_ = 1, z_offset_ = 0;
  bool traverse_complete_ = true;
  double distance_checked_ = 0, total_move_length_ = 0;
};

class BedMesh final : public configfile::PrinterObject,
                      public configfile::StatusProvider,
                      public gcode_move::MoveTransform,
                      public HorizontalMoveZSource,
                      public std::enable_shared_from_this<BedMesh> {
 public:
  static common::Result<std::shared_ptr<BedMesh>> New(const configfile::ConfigWrapper& config);

  // Installs (or with none clears) the active mesh after the fade checks.
  common::Status SetMesh(std::shared_ptr<ZMesh> mesh);
  std::shared_ptr<ZMesh> GetMesh() const { return mesh_; }
  double GetHorizontalMoveZ() const override { return horizontal_move_z_; }
  common::Status SaveProfile(const std::string& name) { return pmgr_->SaveProfile(name); }
  double GetZFactor(double z) const;
  double FadeTarget() const { return fade_target_; }

  // gcode_move::MoveTransform
  std::vector<double> GetPosition() override;
  common::Status Move(const std::vector<double>& newpos, double speed) override;

  value::Value GetStatus(double) override { return status_; }
  void UpdateStatus();

  BedMeshCalibrate& Calibration() { return *bmc_; }
  ProfileManager& Profiles() { return *pmgr_; }

 private:
  BedMesh() = default;
  common::Status RegisterCommands(const configfile::ConfigWrapper& config);
  common::Status HandleConnect();
  common::Status ResetGcodePosition();
  common::Status CmdBedMeshOutput(gcode::GCodeCommand& gcmd);
  common::Status CmdBedMeshMap(gcode::GCodeCommand& gcmd);
  common::Status CmdBedMeshClear(gcode::GCodeCommand& gcmd);
  common::Status CmdBedMeshOffset(gcode::GCodeCommand& gcmd);
  common::Status HandleDumpMesh(webhooks::WebRequest& req);
  common::Status HandleCancelCalibration(webhooks::WebRequest& req);

  configfile::Printer* printer_ = nullptr;
  std::shared_ptr<gcode::GCodeDispatch> gcode_;
  homing::HomingToolHeadPtr toolhead_;
  std::unique_ptr<BedMeshCalibrate> bmc_;
  std::unique_ptr<ProfileManager> pmgr_;
  MoveSplitter splitter_;
  std::shared_ptr<ZMesh> mesh_;
  std::vector<double> last_position_{0, 0, 0, 0};
  std::vector<double> segment_;
  double horizontal_move_z_ = 5;
  double fade_start_ = 1, fade_end_ = 0, fade_dist_ = -1;
  bool log_fade_complete_ = false;
  double base_fade_target_ = 0;
  bool has_fade_target_ = false;
  double fade_target_ = 0;
  double tool_offset_ = 0;
  value::Value status_;
};

// Text parameters of a G-code command from request values: text unchanged, numbers in
// their shortest form, True/False, None.
gcode::Params GcodeParameters(const value::Map& args);

common::Result<configfile::ObjectPtr> LoadConfig(const configfile::ConfigWrapper& config);
// Registers the module "bed_mesh".
void Register();

}  // namespace zelto::bed_mesh
