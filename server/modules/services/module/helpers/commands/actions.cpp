// Action lists the procedures play through ExecOrCancel: a continuous extrusion, a Z
// motion in small steps and the homing of what is not homed. Long motions are cut into
// short moves so that a "cancel" between two of them stops the printer soon.
#include <cmath>

#include "common/format.h"
#include "server/core/modframe/log.h"
#include "server/modules/gcode_player/gcode_handling/parsers/gcode_parser/commands/commands.h"
#include "server/modules/services/module/helpers/commands/commands.h"

namespace varnod::modules::services::commands {
namespace {

// The Z step of FormContinuousZMotion, mm.
constexpr double kZStep = 0.2;
constexpr char kAxisLetters[] = "XYZAB";

}  // namespace

std::string_view AxisName(Axis axis) {
  static constexpr std::string_view kNames[] = {"x", "y"};
  return axis < std::size(kNames) ? kNames[axis] : std::string_view();
}

gcode_handling::ActionsSet FormContinuousExtrusionActions(double length, double speed, Library* lib) {
  gcode_handling::ActionsSet actions;
  gcode_handling::ActionsLib* plain = lib->Lib();
  // Half a second of extrusion per move; a speed of 0 would never get anywhere.
  const double step = std::abs(speed) / 2;
  if (length != 0 && std::isfinite(length) && step > 0 && std::isfinite(step)) {
    const double direction = length > 0 ? 1 : -1;
    const double feedrate = 60 * std::abs(speed);
    for (long k = 1;; ++k) {
      double e = direction * step * static_cast<double>(k);
      const bool last = std::abs(e) >= std::abs(length);
      if (last) e = length;
      SERVER_LOGF("extrusion step to E%f", e);
      actions.push_back(plain->TravelTo({{'E', e}, {'F', feedrate}}));
      if (last) break;
    }
  }
  actions.push_back(plain->AwaitMoveFinish());
  return actions;
}

gcode_handling::ActionsSet FormContinuousZMotion(double from, double to, double speed, Library* lib) {
  gcode_handling::ActionsSet actions;
  if (lib == nullptr || speed == 0 || !std::isfinite(from) || !std::isfinite(to) || !std::isfinite(speed)) {
    return actions;
  }
  const double feedrate = 60 * std::abs(speed);
  double z = from;
  while (z != to) {
    const double next = std::abs(to - z) > kZStep ? z + (to > z ? kZStep : -kZStep) : to;
    actions.push_back(lib->Lib()->TravelTo({{'Z', next}, {'F', feedrate}}));
    z = next;
  }
  return actions;
}

common::Result<gcode_handling::ActionsSet> OptionalHoming(Library* lib, const std::vector<bool>& wanted) {
  gcode_handling::ActionsLib* plain = lib->Lib();
  const auto homed = TRY(plain->HWInteractionAPI->GetHomedAxes());
  if (wanted.size() > homed.size()) {
    return common::Fail(common::Error("[OPTHOME] more axes were requested than available on the printer"));
  }
  std::string line = "G28";
  for (std::size_t i = 0; i < wanted.size(); ++i) {
    if (wanted[i] && !homed[i]) line += std::string(" ") + kAxisLetters[i];
  }
  if (line.size() == 3) return gcode_handling::ActionsSet{};
  line += " S";
  return gcode_handling::commands::GenericHoming(gcode_handling::CommandToGcode(line), plain);
}

}  // namespace varnod::modules::services::commands
