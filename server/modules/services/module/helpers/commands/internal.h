// What the steps' files share: the playback's status, the settings store and the heater
// section of a tool.
#pragma once

#include <optional>
#include <string>

#include "common/error.h"
#include "server/core/requests/generic_request.h"
#include "server/core/storage/storage.h"
#include "server/modules/gcode_player/models/models.h"
#include "server/modules/services/module/helpers/commands/commands.h"

namespace varnod::modules::services::commands::internal {

// While it lives, a module call of this thread is bounded as every call of the run, but
// one that got no answer comes back as its error rather than ending the run there: a
// shut-off that asks decides what an unknown answer means (everything within reach goes
// off), and must get to do it.
class UnansweredCallsReturn {
 public:
  UnansweredCallsReturn();

 private:
  std::optional<requests::BoundedCalls> bounds_;
};

// POST "/" of the playback, its port looked up now. Within a run's bounds it waits at
// most the run's limit, and one that got no answer fails only this call.
common::Result<gcode_player::Status> PlayerStatus();
storage::Storage& Store(Library* lib);
// "extruder <name>" of global tool `tool`; the caller checks the index.
std::string ToolSection(const Library* lib, std::uint32_t tool);
std::uint32_t ToolCount(const Library* lib);
// Runs the library's SetTemperature action.
common::Status SetTarget(Library* lib, const std::string& heater, int target);

}  // namespace varnod::modules::services::commands::internal
