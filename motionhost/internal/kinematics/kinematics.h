// The machine geometry behind one interface: a kinematics model turns the tool head's
// cartesian coordinates into stepper motion and back, checks moves against the axis
// limits and homes the axes. The tool head, the homing code and everyone else see a
// model only through `Kinematics` and the optional capabilities below; a model sees
// the rest of the system only through the narrow views `Move`, `ToolHead` and
// `HomingState`.
//
// Models register a loader under their name at program start; `Load` builds the model
// that the `[printer]` section's `kinematics` option names.
#pragma once

#include <array>
#include <cmath>
#include <functional>
#include <limits>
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
#include "motionhost/internal/configfile/wrapper.h"
#include "motionhost/internal/gcode/command.h"
#include "motionhost/internal/value/value.h"

namespace zelto::stepper {
class MCUStepper;
class PrinterRail;
}  // namespace zelto::stepper

namespace zelto::kinematics {

using gcode::Coord;
using RailPtr = std::shared_ptr<stepper::PrinterRail>;
using StepperPtr = std::shared_ptr<stepper::MCUStepper>;

// Four coordinates in which a NaN member is unset. Axis indexes are 0 X, 1 Y, 2 Z, 3 E;
// any other index is a programming error.
struct OptCoord {
  static constexpr double kUnset = std::numeric_limits<double>::quiet_NaN();
  double X = kUnset, Y = kUnset, Z = kUnset, E = kUnset;

  bool Has(int axis) const;
  void Set(int axis, double v);
  double Get(int axis) const;
  // `c` with every set member replaced by this one's.
  Coord FillFrom(const Coord& c) const;
  // The set members; unset ones read 0.
  Coord ToCoord() const;
};

// A coordinate member by axis index 0..3.
double CoordAxis(const Coord& c, int axis);
// A coordinate as a status value: the coordinate record itself, which macros read as
// a coordinate (position.x) and which JSON replies, text and comparisons see as the
// list of its four numbers.
value::Value CoordValue(const Coord& c);

// The kinematics' view of one planned move.
class Move {
 public:
  virtual ~Move() = default;
  // End minus start of X, Y, Z, E.
  virtual std::array<double, 4> AxesD() const = 0;
  virtual Coord EndPos() const = 0;
  // Lowers the move's cruise speed and acceleration to at most these.
  virtual void LimitSpeed(double speed, double accel) = 0;
  virtual double MoveD() const = 0;
  // The command error rejecting the move: the text (or "Move out of range" when none is
  // given) followed by the end position.
  virtual common::Error MoveError(std::optional<std::string_view> msg = std::nullopt) const = 0;
};

class Kinematics;

// The kinematics' view of the tool head. A failure inside ManualMove or SetPosition is
// raised (common::Raise), not returned: it aborts the running operation.
class ToolHead {
 public:
  virtual ~ToolHead() = default;
  virtual void FlushStepGeneration() = 0;
  virtual std::shared_ptr<Kinematics> GetKinematics() = 0;
  // (max velocity, max acceleration)
  virtual std::pair<double, double> GetMaxVelocity() = 0;
  virtual Coord GetPosition() = 0;
  virtual chelper::Trapq GetTrapq() = 0;
  virtual void ManualMove(const Coord& pos, double speed) = 0;
  virtual void SetPosition(const Coord& pos, std::string_view homing_axes) = 0;
};
using ToolHeadPtr = std::shared_ptr<ToolHead>;

// One homing run.
class HomingState {
 public:
  virtual ~HomingState() = default;
  // Axes to home, in order (0 X, 1 Y, 2 Z).
  virtual std::vector<int> GetAxes() = 0;
  // Forces the position (unset members: the current position), marking the axes set in
  // it homed, then moves toward `movepos` until the rails' endstops trigger.
  virtual common::Status HomeRails(const std::vector<RailPtr>& rails, const OptCoord& forcepos,
                                   const OptCoord& movepos) = 0;
};

// A homing run that can also probe.
class ProbingHomingState : public HomingState {
 public:
  // Moves toward the target until an endstop of the rails triggers, then retracts. The
  // flag is true when every checked stepper moved (only the named ones when names are
  // given).
  virtual common::Result<bool> ProbeRails(const std::vector<RailPtr>& rails, const OptCoord& target,
                                          std::optional<double> speed,
                                          const std::optional<std::vector<std::string>>& stepper_names,
                                          double retract_dist, std::optional<double> retract_speed) = 0;
};

// Every machine geometry.
class Kinematics {
 public:
  virtual ~Kinematics() = default;
  // The cartesian position of the given stepper positions (keyed by rail or stepper
  // name; a missing name reads 0). X, Y, Z first; callers ignore further members.
  virtual std::vector<double> CalcPosition(const std::map<std::string, double>& stepper_positions) = 0;
  // May lower the move's speed; rejects it with the move's MoveError.
  virtual common::Status CheckMove(Move& move) = 0;
  // Marks the axes whose letters ("x", "y", "z") occur in the text as not homed.
  virtual void ClearHomingState(std::string_view axes) = 0;
  // A fresh map holding at least "homed_axes", "axis_minimum" and "axis_maximum"; the
  // tool head adds its own keys to it.
  virtual value::Map GetStatus(double eventtime) = 0;
  virtual std::vector<StepperPtr> GetSteppers() = 0;
  virtual common::Status Home(HomingState& homing_state, bool diagonal) = 0;
  // Sets every stepper's commanded position and marks the named axes homed.
  virtual void SetPosition(const Coord& pos, std::string_view homing_axes) = 0;
};
using KinematicsPtr = std::shared_ptr<Kinematics>;

// Optional capabilities, found by dynamic_cast on the loaded model.
class Prober {
 public:
  virtual ~Prober() = default;
  virtual common::Result<bool> Probe(ProbingHomingState& homing_state, const OptCoord& target,
                                     std::optional<double> speed, double retract_dist,
                                     std::optional<double> retract_speed) = 0;
};

class LimitUpdater {
 public:
  virtual ~LimitUpdater() = default;
  // Sets the axis' range only when the axis is homed.
  virtual void UpdateLimits(int axis, std::pair<double, double> range) = 0;
};

// A point a split move runs through: its X and Y, and the share of the move's other
// coordinates (Z, E, extra axes) done when it gets there.
struct Waypoint {
  double x, y;
  double along;
};

// A model whose machine cannot follow some straight moves as they are: the tool head
// runs such a move as the pieces between the points the model names.
class MoveSplitter {
 public:
  virtual ~MoveSplitter() = default;
  // Fills `points` (empty on entry) with the points after `start` that a move from start
  // to end runs through, `end` last with along 1; leaves it empty when the move runs
  // straight. Called for every move that changes X or Y, once it passed the checks.
  virtual void SplitMove(const Coord& start, const Coord& end, std::vector<Waypoint>& points) = 0;
  // The move last given to SplitMove was queued (as its pieces, if it was split); a
  // move that is refused afterwards is never reported.
  virtual void MoveQueued() = 0;
};

class DeltaCalibration {
 public:
  virtual ~DeltaCalibration() = default;
  virtual std::array<double, 3> CalcStablePosition(const std::vector<double>& coord) = 0;
  virtual std::pair<std::vector<std::string>, std::map<std::string, double>> CoordinateDescentParams(
      bool extended) = 0;
  virtual common::Result<std::vector<double>> GetPositionFromStable(const std::array<double, 3>& stable) = 0;
  virtual std::shared_ptr<DeltaCalibration> NewCalibration(const std::map<std::string, double>& params) = 0;
};

class DeltaCalibrationProvider {
 public:
  virtual ~DeltaCalibrationProvider() = default;
  virtual std::shared_ptr<DeltaCalibration> GetCalibration() = 0;
};

// Builds a model from the `[printer]` view and the tool head (any printer object; the
// loader checks it with AsToolHead).
using Loader =
    std::function<common::Result<KinematicsPtr>(const configfile::ConfigWrapper&, const configfile::ObjectPtr&)>;

// Stores the loader under the name (exact text); a later registration replaces it.
void Register(const std::string& name, Loader loader);
std::optional<Loader> LookupLoader(const std::string& name);
// The model that the `kinematics` option of `[printer]` names.
common::Result<KinematicsPtr> Load(const configfile::ConfigWrapper& config, const configfile::ObjectPtr& toolhead);
// The object as the kinematics' tool-head view.
common::Result<ToolHeadPtr> AsToolHead(const configfile::ConfigWrapper& config, const configfile::ObjectPtr& toolhead);

// The option's text when the section holds it; absent (and no error) otherwise.
common::Result<std::optional<std::string>> OptionalString(const configfile::ConfigWrapper& config,
                                                          std::string_view option);
// As OptionalString, through the float getter with its bounds.
template <typename... O>
common::Result<std::optional<double>> OptionalFloat(const configfile::ConfigWrapper& config, std::string_view option,
                                                    O&&... opts) {
  if (!config.GetFileConfig().HasOption(config.GetName(), option)) return std::optional<double>{};
  auto v = config.GetFloat(option, std::forward<O>(opts)...);
  if (!v) return std::unexpected(v.error());
  return std::optional<double>(*v);
}

}  // namespace zelto::kinematics
