#include "server/modules/services/module/helpers/commands/internal.h"

#include <optional>

#include "server/core/requests/generic_request.h"
#include "server/modules/gcode_player/api_client/gcode_player_client.h"

namespace varnod::modules::services::commands::internal {

UnansweredCallsReturn::UnansweredCallsReturn() {
  if (const requests::CallBounds* bounds = requests::CurrentCallBounds()) {
    bounds_.emplace(requests::CallBounds{bounds->limit, nullptr});
  }
}

common::Result<gcode_player::Status> PlayerStatus() {
  const UnansweredCallsReturn quiet;
  gcode_player::GCodePlayerApiClient player;
  player.Resolve();
  if (!player.IsAvailable()) return common::Fail(common::Error("the print playback module is not found"));
  return player.GetStatus();
}

storage::Storage& Store(Library* lib) { return *lib->Lib()->Storage; }

std::string ToolSection(const Library* lib, std::uint32_t tool) {
  return lib->Lib()->Printer.GetAllTools().at(tool)->GetSectionName();
}

std::uint32_t ToolCount(const Library* lib) { return static_cast<std::uint32_t>(lib->ToolCount()); }

common::Status SetTarget(Library* lib, const std::string& heater, int target) {
  return lib->Lib()->SetTemperature(heater, target)();
}

}  // namespace varnod::modules::services::commands::internal
