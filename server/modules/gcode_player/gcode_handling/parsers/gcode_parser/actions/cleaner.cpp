// The nozzle cleaners and the service cycle of a jet-switch head.
//
// Cleaners stand at fixed places of the machine, each serving one tool or one head.
// The actions here park the head beside a cleaner and push filament through a nozzle
// over it and wipe it. They work in absolute modes and leave the job's modes (from the
// position tracker) and its E coordinate as they found them; every move goes at the
// hardware model's services feed rate and a failed send is not reported.
#include "common/format.h"
#include "server/modules/gcode_player/gcode_handling/parsers/gcode_parser/actions/actions_lib.h"
#include "server/modules/gcode_player/gcode_handling/parsers/gcode_parser/actions/utils/cleaner_positions.h"

namespace varnod::modules::gcode_handling {
namespace {

inline constexpr common::ErrorKind kCleanerError{"cleaner"};

constexpr double kStandbyDistance = 15;  // mm in +Y from the cleaner
constexpr double kPathDistance = 10;     // mm to the approach and exit points
// A cleaner this close to the front edge is always approached from +Y: the point in
// front of it would lie off the machine.
constexpr double kFrontEdge = 5;

}  // namespace

std::array<geometry::Point2D, 3> ActionsLib::GetCleanerPathPos(geometry::Point2D cleaner) const {
  const double x = PositionTracker.GetAxisPosition('X');
  const double y = PositionTracker.GetAxisPosition('Y');
  double approach_y = cleaner.Y + kPathDistance;
  if (y < cleaner.Y && cleaner.Y >= kFrontEdge) approach_y = cleaner.Y - kPathDistance;
  const double exit_x = cleaner.X < x ? cleaner.X + kPathDistance : cleaner.X - kPathDistance;
  return {geometry::Point2D{cleaner.X, approach_y}, cleaner, geometry::Point2D{exit_x, cleaner.Y}};
}

GCodeAction ActionsLib::GoToToolCleanerStandby(int tool) {
  return [this, tool] {
    (void)AbsoluteE()();
    (void)AbsoluteXYZ()();
    if (const auto cleaner = GetCleanerAbsPositionForTool(Storage, Printer, tool)) {
      (void)GoTo({{'X', cleaner->X}, {'Y', cleaner->Y + kStandbyDistance}, {'F', Printer.ServicesFeedrate}})();
      (void)AwaitMoveFinish()();
    }
    (void)RestoreMovementMode()();
    return common::Ok();
  };
}

GCodeAction ActionsLib::GoToCurrentToolCleanerStandby() {
  return [this] {
    const int tool = Storage != nullptr ? static_cast<int>(Storage->GetCurrentTool()) : 0;
    return GoToToolCleanerStandby(tool)();
  };
}

GCodeAction ActionsLib::PushThroughCleaner(double length, double feedrate) {
  return [this, length, feedrate] {
    const int tool = Storage != nullptr ? static_cast<int>(Storage->GetCurrentTool()) : 0;
    const auto cleaner = GetCleanerAbsPositionForTool(Storage, Printer, tool);
    if (!cleaner) return common::Ok();
    // The model-surface watch learns from these hooks that the head is at the cleaner;
    // what they answer changes nothing here.
    (void)ActionsHooks.OnCleanerEnter.ExecHook(this);
    const double e0 = PositionTracker.GetAxisPosition('E');
    const auto [approach, centre, exit] = GetCleanerPathPos(*cleaner);
    const double services = Printer.ServicesFeedrate;

    (void)AbsoluteE()();
    (void)AbsoluteXYZ()();
    (void)GoTo({{'X', approach.X}, {'Y', approach.Y}, {'F', services}})();
    (void)GoTo({{'X', centre.X}, {'Y', centre.Y}, {'F', services}})();
    (void)AwaitMoveFinish()();
    (void)ResetETo(e0)();
    (void)GoTo({{'E', e0 + length}, {'F', feedrate}})();
    (void)AwaitMoveFinish()();
    // The purge does not count in the job's E coordinate.
    (void)ResetETo(e0)();
    (void)GoTo({{'X', centre.X}, {'Y', centre.Y}, {'F', services}})();
    (void)GoTo({{'X', exit.X}, {'Y', exit.Y}, {'F', services}})();
    (void)GoTo({{'F', services}})();
    (void)AwaitMoveFinish()();
    (void)RestoreMovementMode()();
    (void)ActionsHooks.OnCleanerExit.ExecHook(this);
    return common::Ok();
  };
}

GCodeAction ActionsLib::ServiceToolHead(std::uint8_t head) {
  return [this, head]() -> common::Status {
    if (head >= Printer.Toolheads.size()) {
      return common::Fail(common::Errorf(kCleanerError, "there is no tool head %d", head));
    }
    const auto* jet = dynamic_cast<const hwdata::IJetSwitch*>(Printer.Toolheads[head].get());
    if (jet == nullptr) return common::Fail(kCleanerError, "servicing is not supported");
    PerformJetSwitchService(*jet);
    return common::Ok();
  };
}

void ActionsLib::PerformJetSwitchService(const hwdata::IJetSwitch& head) {
  // The switch goes to tool 0 and rests, then to tool 1; it stays there, with the
  // shared stepper bound to tool 1 and "current_tool" untouched.
  const SwitchStart first = startSwitch(head, 0);
  SendUnchecked("DRAV_WAIT_MOVES");
  SendUnchecked("G4 P1500");
  SendUnchecked(common::Sprintf("SET_PIN PIN=%s VALUE=1", first.PowerPin));
  const SwitchStart second = startSwitch(head, 1);
  SendUnchecked("G4 P150");
  SendUnchecked(common::Sprintf("SET_PIN PIN=%s VALUE=1", second.PowerPin));
}

}  // namespace varnod::modules::gcode_handling
