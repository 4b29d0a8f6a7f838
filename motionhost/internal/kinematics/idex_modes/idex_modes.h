// Two carriages on one axis (X or Y): the controller that decides how each carriage
// follows the tool head (primary, copying, mirroring or standing still), keeps the axis
// range safe for both, homes them one after the other, and owns SET_DUAL_CARRIAGE and
// the save and restore of carriage states. The models that have a second carriage
// (cartesian, the hybrids) build one and keep it; it is the printer object
// "dual_carriage".
//
// Each carriage follows the tool head through a linear transform: its own position on
// the axis is Offset + Scale x (tool-head coordinate). The transform reaches the step
// generator through the wrapper records of chelper/kin_dual_carriage.h.
#pragma once

#include <array>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"
#include "motionhost/internal/chelper/handles.h"
#include "motionhost/internal/configfile/printer_interface.h"
#include "motionhost/internal/gcode/command.h"
#include "motionhost/internal/kinematics/kinematics.h"

namespace zelto::kinematics::idex_modes {

inline constexpr std::string_view kInactive = "INACTIVE";
inline constexpr std::string_view kPrimary = "PRIMARY";
inline constexpr std::string_view kCopy = "COPY";
inline constexpr std::string_view kMirror = "MIRROR";
inline constexpr std::array<std::string_view, 4> kModes = {kInactive, kPrimary, kCopy, kMirror};

// What a model with dual carriages offers the controller besides `LimitUpdater`.
class AxisHomer {
 public:
  virtual ~AxisHomer() = default;
  // One homing move of one rail of the axis.
  virtual common::Status HomeAxis(HomingState& homing_state, int axis, const RailPtr& rail) = 0;
};

class DualCarriagesRail {
 public:
  configfile::Printer* printer = nullptr;
  RailPtr Rail;
  RailPtr DualRail;  // the partner's rail, or none
  std::vector<chelper::StepperKinematics> sks;
  int Axis = 0;
  std::optional<double> SafeDist;
  std::string Mode = std::string(kInactive);
  double Offset = 0;
  double Scale = 0;

  const std::string& GetName() const;
  bool IsActive() const { return Mode != kInactive; }
  double GetAxisPosition(const Coord& p) const { return Offset + CoordAxis(p, Axis) * Scale; }
  // Sends the transform to every wrapper record, then "dual_carriage:update_kinematics".
  void ApplyTransform();
  // Switches to an active mode without a jump: at `position` the carriage stands where
  // it stood at `old_position` (default: `position`).
  void Activate(std::string_view mode, const Coord& position, std::optional<Coord> old_position = std::nullopt);
  // Freezes the carriage where it stands.
  void Inactivate(const Coord& position);
  // A new magnitude of the scale (its sign kept), without a jump at `position`.
  void OverrideAxisScaling(double new_scale, const Coord& position);
};
using DCRailPtr = std::shared_ptr<DualCarriagesRail>;

// A snapshot of every carriage's mode and position, keyed by the full rail name.
struct SavedState {
  std::map<std::string, std::string> carriage_modes;
  std::map<std::string, double> carriage_positions;
  Coord toolhead_position;
};

class DualCarriages final : public configfile::PrinterObject, public configfile::StatusProvider {
 public:
  // One entry per primary carriage in each list: its rail, its dual rail (or none), its
  // axis (0 or 1) and its safe distance (none: derived from the two rails' ranges).
  // Wraps every carriage stepper's kinematics, adds the printer object "dual_carriage"
  // and registers its commands. `toolhead` is the kinematics' view of the tool head that
  // the model was built with (the registry's "toolhead" object need not offer it).
  static common::Result<std::shared_ptr<DualCarriages>> New(configfile::Printer* printer, ToolHeadPtr toolhead,
                                                            const std::vector<RailPtr>& primary_rails,
                                                            const std::vector<RailPtr>& dual_rails,
                                                            const std::vector<int>& axes,
                                                            const std::vector<std::optional<double>>& safe_dist);
  ~DualCarriages() override;
  DualCarriages(const DualCarriages&) = delete;
  DualCarriages& operator=(const DualCarriages&) = delete;

  std::vector<int> GetAxes() const { return axes_; }
  RailPtr GetPrimaryRail(int axis) const;
  DCRailPtr GetDCRailWrapper(const RailPtr& rail) const;
  std::pair<double, double> GetTransform(const RailPtr& rail) const;
  bool IsActive(const RailPtr& rail) const;
  const std::vector<DCRailPtr>& DCRails() const { return dc_rails_; }

  common::Status Home(HomingState& homing_state, int axis);
  std::pair<double, double> GetKinRange(ToolHead& toolhead, int axis) const;
  // The range with the model's own tool-head view.
  std::pair<double, double> GetKinRange(int axis) const { return GetKinRange(*toolhead_, axis); }
  common::Status ToggleActiveDCRail(const DCRailPtr& target);
  common::Status ActivateDCMode(const DCRailPtr& target, std::string_view mode);
  static int GetDCOrder(const DualCarriagesRail& first, const DualCarriagesRail& second);

  common::Result<SavedState> SaveDualCarriageState();
  common::Status RestoreDualCarriageState(const SavedState& state, std::int64_t move, double move_speed);

  value::Value GetStatus(double eventtime) override;

  common::Status CmdSetDualCarriage(gcode::GCodeCommand& gcmd);
  common::Status CmdSaveDualCarriageState(gcode::GCodeCommand& gcmd);
  common::Status CmdRestoreDualCarriageState(gcode::GCodeCommand& gcmd);

 private:
  explicit DualCarriages(configfile::Printer* printer) : printer_(printer) {}
  common::Status InitSteppers(const std::vector<RailPtr>& primary_rails, const std::vector<RailPtr>& dual_rails);
  common::Result<ToolHeadPtr> LookupToolHead() const;
  common::Result<LimitUpdater*> LimitUpdaterOf(const ToolHeadPtr& toolhead) const;
  // The carriages that a CARRIAGE value names.
  common::Result<DCRailPtr> CarriageOf(const std::string& value) const;

  configfile::Printer* printer_;
  ToolHeadPtr toolhead_;
  std::vector<chelper::StepperKinematics> dc_stepper_kinematics_;
  std::vector<chelper::StepperKinematics> orig_stepper_kinematics_;
  std::vector<DCRailPtr> primary_rails_;
  std::vector<DCRailPtr> dual_rails_;  // a null entry where a primary has no dual
  std::vector<DCRailPtr> dc_rails_;
  std::map<std::string, DCRailPtr, std::less<>> dc_rail_map_;
  std::vector<int> axes_;
  std::map<std::string, SavedState, std::less<>> saved_states_;
};

}  // namespace zelto::kinematics::idex_modes
