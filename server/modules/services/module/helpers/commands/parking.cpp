// Parking the tool head at the printer's standby position at the end of a procedure.
// An axis that is not homed has no known position, so nothing moves unless X and Y are
// homed; Z comes down to the standby height only outside a print (a paused part may
// stand taller than it).
#include <algorithm>
#include <cctype>

#include "common/format.h"
#include "server/core/modframe/log.h"
#include "server/modules/services/module/helpers/commands/commands.h"
#include "server/modules/services/module/helpers/utils/utils.h"

namespace varnod::modules::services::commands {
namespace {

void SendMove(Library* lib, const std::string& line) {
  if (auto sent = lib->Lib()->Send(line); !sent) SERVER_LOGF("%v", sent.error());
}

}  // namespace

void ServiceToolheadParking(Library* lib) {
  gcode_handling::ActionsLib* plain = lib->Lib();
  const auto position = plain->HWInteractionAPI->GetThPosition();
  if (!position) return;
  const auto homed = plain->HWInteractionAPI->GetHomedAxes();
  const bool x = homed && (*homed)[0], y = homed && (*homed)[1], z = homed && (*homed)[2];
  if (!x || !y) return;
  const geometry::Point3D& standby = plain->Printer.StandbyPosition;
  const double feedrate = plain->Printer.ServicesFeedrate;
  if (z && position->Z < standby.Z && !utils::IsRunningDuringPause()) {
    SendMove(lib, common::Sprintf("G0 X%f Y%f Z%f F%f", standby.X, standby.Y, standby.Z, feedrate));
    return;
  }
  SendMove(lib, common::Sprintf("G0 X%f Y%f F%f", standby.X, standby.Y, feedrate));
}

void ServiceToolheadParkingXY(Library* lib) {
  gcode_handling::ActionsLib* plain = lib->Lib();
  const auto homed = plain->HWInteractionAPI->GetHomedAxes();
  if (!homed || !(*homed)[0] || !(*homed)[1]) return;
  const geometry::Point3D& standby = plain->Printer.StandbyPosition;
  SendMove(lib, common::Sprintf("G0 X%f Y%f F%f", standby.X, standby.Y, plain->Printer.ServicesFeedrate));
}

void ServiceToolheadParkingAxes(Library* lib, const std::string& axes) {
  std::string lower = axes;
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  if (lower.empty()) return;
  gcode_handling::ActionsLib* plain = lib->Lib();
  const auto homed = plain->HWInteractionAPI->GetHomedAxes();
  if (!homed || !(*homed)[0] || !(*homed)[1]) return;
  const geometry::Point3D& standby = plain->Printer.StandbyPosition;
  gcode_handling::AxisValues move;
  if (lower.contains('x')) move.emplace_back('X', standby.X);
  if (lower.contains('y')) move.emplace_back('Y', standby.Y);
  if (lower.contains('z') && (*homed)[2]) move.emplace_back('Z', standby.Z);
  if (move.empty()) return;
  move.emplace_back('F', plain->Printer.ServicesFeedrate);
  (void)plain->TravelTo(std::move(move))();
  SendMove(lib, "DRAV_WAIT_MOVES");
}

}  // namespace varnod::modules::services::commands
