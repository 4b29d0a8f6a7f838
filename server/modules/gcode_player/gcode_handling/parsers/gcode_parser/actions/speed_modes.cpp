// Speed modes, motion limits, driver settings, the input shaper, pressure advance and the
// first-layer exclusion object of the action library.
//
// Only the fast speed mode (2) takes the drivers out of StealthChop; silent and
// standard run them alike. The limit and driver lines are sent without looking at the
// answer: a failing line does not stop the lines after it.
#include "common/format.h"
#include "server/modules/gcode_player/gcode_handling/parsers/gcode_parser/actions/actions_lib.h"

namespace varnod::modules::gcode_handling {
namespace {

inline constexpr common::ErrorKind kSpeedModeError{"speed mode"};

// The other stored values, such as 0 and 1, count as not fast.
constexpr std::uint8_t kFastSpeedMode = 2;
constexpr int kStealthChopAlways = 999999;  // tpwmthrs: StealthChop at every speed

// The larger machines (types 14 and 15) keep a higher minimum cruise ratio.
bool IsLargeModel(hwdata::PrinterType type) { return type == 14 || type == 15; }

std::string StealthChopLine(const std::string& stepper, bool enabled) {
  // The whole switch lies in the threshold: 999999 turns StealthChop on, 0 turns it off.
  return common::Sprintf("SET_TMC_FIELD STEPPER=%s FIELD=tpwmthrs VELOCITY=%d", stepper, enabled ? kStealthChopAlways : 0);
}

}  // namespace

// Gives the stepper name for the driver lines. A head without a shared stepper, or a null head,
// fails the cast and falls back to "extruder".
std::string ActionsLib::ToolheadExtruderStepper(const hwdata::ToolheadPtr& head) const {
  if (const auto* shared = dynamic_cast<const hwdata::ISharedExtruderStepper*>(head.get())) {
    return shared->GetSharedExtruderName();
  }
  return "extruder";
}

GCodeAction ActionsLib::SetSpeedMode(bool fast) {
  return [this, fast] {
    // The flag changes when the action runs, not when it is built, and before the lines go out. It
    // records the mode last asked for, whatever the printer answers; IsDriversModeChangeRequested
    // compares against it.
    isFastSpeedMode = fast;
    SendUnchecked(common::Sprintf("SET_VELOCITY_LIMIT VELOCITY=%f", 500.0));
    std::vector<std::string> steppers = {"stepper_x", "stepper_y", "stepper_z"};
    // A machine with a single Z stepper has no z1 to z3, so their lines are left out.
    if (Printer.ZAxisSteppersAmount > 1) steppers.insert(steppers.end(), {"stepper_z1", "stepper_z2", "stepper_z3"});
    for (const std::string& s : steppers) SendUnchecked(StealthChopLine(s, !fast));
    SendUnchecked(common::Sprintf("SET_VELOCITY_LIMIT ACCEL=%f", fast ? 7000.0 : 2000.0));
    const double cruise = IsLargeModel(Printer.Type) ? (fast ? 0.7 : 0.9) : (fast ? 0.1 : 0.07);
    SendUnchecked(common::Sprintf("SET_VELOCITY_LIMIT MINIMUM_CRUISE_RATIO=%f", cruise));
    for (const hwdata::ToolheadPtr& head : Printer.Toolheads) {
      SendUnchecked(StealthChopLine(ToolheadExtruderStepper(head), !fast));
    }
    return common::Ok();
  };
}

// Without a storage, or when the setting cannot be read, the mode is 1, which runs the drivers in
// StealthChop.
storage::SpeedMode ActionsLib::requestedSpeedMode() const {
  if (Storage == nullptr) return {1};
  auto mode = Storage->GetSpeedModeState();
  return mode ? *mode : storage::SpeedMode{1};
}

GCodeAction ActionsLib::SetRequestedSpeedMode() {
  // The setting is read when the action runs, so a change made after the action was queued still
  // counts.
  return [this] { return SetSpeedMode(requestedSpeedMode().value == kFastSpeedMode)(); };
}

bool ActionsLib::IsDriversModeChangeRequested() const {
  // Compares fast with not fast, not the stored numbers: going from 1 to 0 asks for no change,
  // going from 1 to 2 does.
  return (requestedSpeedMode().value == kFastSpeedMode) != isFastSpeedMode;
}

// The line is formatted when the action is built, so the value is fixed from then on. The same
// holds for the limit and driver actions below.
GCodeAction ActionsLib::LimitVelocity(double velocity) {
  return SendIgnoringAction(common::Sprintf("SET_VELOCITY_LIMIT VELOCITY=%f", velocity));
}
GCodeAction ActionsLib::LimitAcceleration(double acceleration) {
  return SendIgnoringAction(common::Sprintf("SET_VELOCITY_LIMIT ACCEL=%f", acceleration));
}
GCodeAction ActionsLib::LimitCruise(double ratio) {
  return SendIgnoringAction(common::Sprintf("SET_VELOCITY_LIMIT MINIMUM_CRUISE_RATIO=%f", ratio));
}
GCodeAction ActionsLib::LimitSquareCornerVelocity(double velocity) {
  return SendIgnoringAction(common::Sprintf("SET_VELOCITY_LIMIT SQUARE_CORNER_VELOCITY=%f", velocity));
}
GCodeAction ActionsLib::TmcSetCurrent(const std::string& stepper, double current) {
  return SendIgnoringAction(common::Sprintf("SET_TMC_CURRENT STEPPER=%s CURRENT=%f", stepper, current));
}
GCodeAction ActionsLib::TmcSetSenSensorlessStrength(const std::string& stepper, int threshold) {
  return SendIgnoringAction(common::Sprintf("SET_TMC_FIELD STEPPER=%s FIELD=SGTHRS VALUE=%d", stepper, threshold));
}
GCodeAction ActionsLib::TmcSetStealthChop(const std::string& stepper, bool enabled) {
  return SendIgnoringAction(StealthChopLine(stepper, enabled));
}

// Reads the settings at run time and, unlike the limit lines, returns the status of its send.
GCodeAction ActionsLib::SetShaperFromStorage() {
  return [this] {
    storage::InputShaperType type{0};
    double fx = 0, fy = 0;
    if (Storage != nullptr) {
      if (auto t = Storage->GetInputShaperType()) type = *t;
      if (type.value != 0) {
        // A frequency that cannot be read stays 0, and the line still names the shaper type.
        if (auto x = Storage->GetInputShaperFreqX()) fx = *x;
        if (auto y = Storage->GetInputShaperFreqY()) fy = *y;
      }
    }
    // Type 0 means no shaper: a frequency of 0 switches it off on an axis, and no type is sent.
    if (type.value == 0) return Send("SET_INPUT_SHAPER SHAPER_FREQ_X=0 SHAPER_FREQ_Y=0");
    const std::string name(type.ToString());
    return Send(common::Sprintf("SET_INPUT_SHAPER SHAPER_FREQ_X=%f SHAPER_FREQ_Y=%f SHAPER_TYPE_X=%s SHAPER_TYPE_Y=%s", fx,
                                fy, name, name));
  };
}

GCodeAction ActionsLib::SetPressureAdvance(double advance) {
  return [this, advance]() -> common::Status {
    const std::int64_t tool = Storage != nullptr ? Storage->GetCurrentTool() : 0;
    const int head = Printer.GetToolheadOfATool(static_cast<int>(tool));
    // The negative case must be tested first: cast to an unsigned size, -1 would become a huge
    // number. Past this check the index into Toolheads is in range.
    if (head < 0 || static_cast<std::size_t>(head) >= Printer.Toolheads.size()) {
      return common::Fail(common::Errorf(kSpeedModeError, "no tool head holds tool %d", tool));
    }
    const auto* shared = dynamic_cast<const hwdata::ISharedExtruderStepper*>(Printer.Toolheads[head].get());
    // Without an EXTRUDER parameter the command applies to the active extruder.
    if (shared == nullptr) return Send(common::Sprintf("SET_PRESSURE_ADVANCE ADVANCE=%f", advance));
    return Send(common::Sprintf("SET_PRESSURE_ADVANCE ADVANCE=%f EXTRUDER=%s", advance, shared->GetSharedExtruderName()));
  };
}

// True when the outline can be used: several Z steppers, metadata with its Meridan part, and at
// least three points, the fewest that enclose an area. The order of the tests keeps the pointers
// from being read while empty.
bool ActionsLib::hasFirstLayerShadow() const {
  return Printer.ZAxisSteppersAmount > 1 && Metadata && Metadata->Meridan && Metadata->Meridan->first_layer_shadow.size() > 2;
}

std::optional<std::string> ActionsLib::firstLayerShadowPolygon() const {
  // The loop below dereferences Metadata and Meridan, which relies on this check.
  if (!hasFirstLayerShadow()) return std::nullopt;
  std::string text = "[";
  bool first = true;
  for (const geometry::Point2D& p : Metadata->Meridan->first_layer_shadow) {
    if (!first) text += ',';
    first = false;
    // The text holds no spaces, since a space would end the POLYGON parameter. Two points give
    // [[10.000,20.000],[30.000,40.000]].
    text += common::Sprintf("[%.3f,%.3f]", p.X, p.Y);
  }
  return text + "]";
}

GCodeAction ActionsLib::DefineFirstLayerShadowObject() {
  return [this]() -> common::Status {
    const std::optional<std::string> polygon = firstLayerShadowPolygon();
    // No usable outline counts as success, so the job goes on without the object.
    if (!polygon) return common::Ok();
    return Send(common::Sprintf("EXCLUDE_OBJECT_DEFINE NAME=%s POLYGON=%s", "dravik_first_layer", *polygon));
  };
}

GCodeAction ActionsLib::ResetExcludeObjects() {
  return [this]() -> common::Status {
    // The reset goes out under the same condition as the definition, so machines that define no
    // object get neither line.
    if (!hasFirstLayerShadow()) return common::Ok();
    return Send("EXCLUDE_OBJECT_DEFINE RESET=1");
  };
}

}  // namespace varnod::modules::gcode_handling
