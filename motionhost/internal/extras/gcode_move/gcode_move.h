// The printer object "gcode_move": the G-code coordinate system. It keeps absolute or
// relative coordinates and extrusion, the offset between G-code and tool-head
// coordinates, the homing origin, the feed rate and the speed and extrusion factors;
// turns G0/G1 into tool-head moves; and lets other modules put a chain of move
// transforms between G-code moves and the tool head. Its commands are also reachable
// through the direct G-code endpoints of the API ("gcode/G1", "gcode/batch", ...).
//
// Everything runs on the reactor thread under the dispatcher's G-code mutex.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"
#include "motionhost/internal/configfile/printer_interface.h"
#include "motionhost/internal/configfile/wrapper.h"
#include "motionhost/internal/gcode/command.h"
#include "motionhost/internal/gcode/dispatch.h"
#include "motionhost/internal/toolhead/toolhead.h"
#include "motionhost/internal/value/value.h"
#include "motionhost/internal/webhooks/gcode_direct.h"

namespace zelto::gcode_move {

// A layer between G-code moves and the tool head (bed mesh, object exclusion, the
// tuning tower, ...). Positions are in the coordinates of the layer's caller; each
// layer forwards to the layer that SetMoveTransform returned to it.
class MoveTransform {
 public:
  virtual ~MoveTransform() = default;
  virtual std::vector<double> GetPosition() = 0;
  virtual common::Status Move(const std::vector<double>& newpos, double speed) = 0;
};
using MoveTransformPtr = std::shared_ptr<MoveTransform>;

// An extra axis that a G-code letter drives (a manual stepper used as an axis).
class AxisGcodeIDProvider {
 public:
  virtual ~AxisGcodeIDProvider() = default;
  virtual std::optional<std::string> GetAxisGcodeId() const = 0;
};

struct SavedState {
  bool AbsoluteCoord = true;
  bool AbsoluteExtrude = true;
  std::vector<double> BasePosition, LastPosition, HomingPosition;
  double Speed = 0, SpeedFactor = 0, ExtrudeFactor = 0;
};

class GCodeMove final : public configfile::PrinterObject,
                        public configfile::StatusProvider,
                        public std::enable_shared_from_this<GCodeMove> {
 public:
  static common::Result<std::shared_ptr<GCodeMove>> New(const configfile::ConfigWrapper& config);

  // Installs the head of the transform chain and returns the layer below it (the
  // tool head once known). Without force a second transform is refused.
  common::Result<MoveTransformPtr> SetMoveTransform(MoveTransformPtr transform, bool force);
  MoveTransformPtr GetMoveTransform() const { return transform_; }
  common::Status MoveWithTransform(const std::vector<double>& newpos, double speed);
  std::vector<double> PositionWithTransform();
  void ResetLastPosition();

  std::vector<double> GetGcodePosition() const;
  gcode::Coord GetGcodeCoord() const;
  gcode::Coord CalcPositionFromCoord(const gcode::Coord& c) const;
  double GetGcodeSpeed() const;
  double GetSpeedFactor() const { return speed_factor_ * 60.0; }
  void SetSpeedFactor(double f);
  double GetExtrudeFactor() const { return extrude_factor_; }
  void SetExtrudeFactor(double f);
  std::map<std::string, int> GetAxisMap() const { return axis_map_; }
  value::Value GetStatus(double eventtime) override;

  // Event handlers.
  void UpdateExtraAxes();
  common::Status HandleReady();
  void HandleShutdown() { is_printer_ready_ = false; }
  void HandleAnalyzeShutdown();
  void HandleActivateExtruder();
  void HandleHomeRailsEnd(std::span<const value::Value> args);

  // Command handlers.
  common::Status CmdG1(gcode::GCodeCommand& gcmd);
  common::Status CmdG20(gcode::GCodeCommand& gcmd);
  common::Status CmdG21(gcode::GCodeCommand& gcmd);
  common::Status CmdM82(gcode::GCodeCommand& gcmd);
  common::Status CmdM83(gcode::GCodeCommand& gcmd);
  common::Status CmdG90(gcode::GCodeCommand& gcmd);
  common::Status CmdG91(gcode::GCodeCommand& gcmd);
  common::Status CmdG92(gcode::GCodeCommand& gcmd);
  common::Status CmdM220(gcode::GCodeCommand& gcmd);
  common::Status CmdM221(gcode::GCodeCommand& gcmd);
  common::Status CmdSET_GCODE_OFFSET(gcode::GCodeCommand& gcmd);
  common::Status CmdSAVE_GCODE_STATE(gcode::GCodeCommand& gcmd);
  common::Status CmdRESTORE_GCODE_STATE(gcode::GCodeCommand& gcmd);
  common::Status CmdM114(gcode::GCodeCommand& gcmd);
  common::Status CmdGET_POSITION(gcode::GCodeCommand& gcmd);

  // State, for tests.
  const std::vector<double>& BasePosition() const { return base_position_; }
  const std::vector<double>& LastPosition() const { return last_position_; }
  const std::vector<double>& HomingPosition() const { return homing_position_; }
  double Speed() const { return speed_; }
  bool IsPrinterReady() const { return is_printer_ready_; }

 private:
  GCodeMove() { SetAxisMap(axis_map_); }
  common::Status RegisterCommands();
  void SetAxisMap(std::map<std::string, int> axis_map);

  configfile::Printer* printer_ = nullptr;
  std::shared_ptr<gcode::GCodeDispatch> gcode_;
  std::shared_ptr<toolhead::ToolHead> toolhead_;
  bool is_printer_ready_ = false;
  bool absolute_coord_ = true;
  bool absolute_extrude_ = true;
  std::vector<double> base_position_{0, 0, 0, 0};
  std::vector<double> last_position_{0, 0, 0, 0};
  std::vector<double> homing_position_{0, 0, 0, 0};
  std::map<std::string, int> axis_map_{{"X", 0}, {"Y", 1}, {"Z", 2}, {"E", 3}};
  // axis_map_ in its order as views of its keys, for the move commands.
  struct AxisLetter {
    std::string_view letter;
    std::size_t index;
    // The extruder's letter "E": relative with M83, scaled by the extrusion factor.
    bool extrude;
  };
  std::vector<AxisLetter> axis_letters_;
  double speed_ = 25.0;
  double speed_factor_ = 1.0 / 60.0;
  double extrude_factor_ = 1.0;
  std::map<std::string, SavedState> saved_states_;
  MoveTransformPtr transform_;
  // The tool head seen as the bottom layer of the chain.
  MoveTransformPtr toolhead_layer_;
  std::shared_ptr<webhooks::DirectGcode> direct_;
};

// Registers the module "gcode_move".
void Register();

}  // namespace zelto::gcode_move
