// Heater shut-off. A procedure run while a print is paused must not cool what the
// paused job still needs: a two-nozzle job of the maker's slicer keeps its idle tools
// at their idle temperature, and the bed and chamber are never touched, since a cold bed
// lets the part come loose.
#include <algorithm>

#include "server/core/modframe/log.h"
#include "server/core/modframe/resolver.h"
#include "server/modules/fs_streamer/api_client/fs_streamer_client.h"
#include "server/modules/metadata_analyzer/module/metadata_analyzer.h"
#include "server/modules/services/module/helpers/commands/commands.h"
#include "server/modules/services/module/helpers/commands/internal.h"

namespace varnod::modules::services::commands {
namespace {

bool Contains(const ToolIndexes& tools, std::uint32_t tool) {
  return std::find(tools.begin(), tools.end(), tool) != tools.end();
}

// The paused job keeps idle temperatures: a two-nozzle job of the maker's slicer.
bool KeepsIdleTemperatures(const std::string& path) {
  const auto metadata = metadata_analyzer::ForcePopCached(path);
  if (!metadata) {
    SERVER_LOGF("cannot get paused file metadata for heater shutdown: %v", metadata.error());
    return false;
  }
  return metadata->Provider == metadata_analyzer::kProviderMeridan && metadata->Meridan &&
         metadata->Meridan->IsMeridanX2;
}

common::Status ShutOffDuringPrint(Library* lib, const gcode_player::Status& status, const ToolIndexes& tools,
                                  const std::optional<ToolIndexes>& idle_tools) {
  fs_streamer::FsStreamerApiClient streamer{modframe::ResolveModule("fs-streamer")};
  const auto path = streamer.GetFilePath(status.reading_id);
  if (!path) {
    SERVER_LOGF("cannot get paused file path for heater shutdown: %v", path.error());
    return common::Fail(path.error());
  }
  common::Status failed = common::Ok();
  const bool keep_idle = KeepsIdleTemperatures(*path);
  const ToolIndexes& keep = idle_tools ? *idle_tools : tools;
  const std::uint32_t count = internal::ToolCount(lib);
  ToolIndexes list;
  for (std::uint32_t t : tools) {
    if (t < count) list.push_back(t);
  }
  if (tools.empty()) {
    for (std::uint32_t t = 0; t < count; ++t) list.push_back(t);
  }
  for (std::uint32_t t : list) {
    int target = 0;
    if (keep_idle && Contains(keep, t)) {
      const auto profile = lib->ToolMaterial(t);
      if (!profile) {
        SERVER_LOGF("%v", profile.error());
        SERVER_LOGF("cannot set shutdown temperature for tool %d: %v", t, profile.error());
        failed = gcode_handling::JoinErrors({failed, common::Fail(profile.error())});
        continue;
      }
      target = (*profile)->IdleTemp;
    }
    if (auto set = internal::SetTarget(lib, internal::ToolSection(lib, t), target); !set) {
      SERVER_LOGF("cannot set shutdown temperature for tool %d: %v", t, set.error());
      failed = gcode_handling::JoinErrors({failed, set});
    }
  }
  return failed;
}

}  // namespace

common::Status TurnOffHeatersChecked(Library* lib, const ToolIndexes& tools,
                                     const std::optional<ToolIndexes>& idle_tools) {
  const auto status = internal::PlayerStatus();
  if (!status) {
    SERVER_LOGF("cannot get player status for heater shutdown: %v", status.error());
    return common::Fail(status.error());
  }
  if (status->is_playing) return ShutOffDuringPrint(lib, *status, tools, idle_tools);
  if (!tools.empty()) {
    common::Status failed = common::Ok();
    const std::uint32_t count = internal::ToolCount(lib);
    for (std::uint32_t t : tools) {
      if (t >= count) continue;
      if (auto set = internal::SetTarget(lib, internal::ToolSection(lib, t), 0); !set) {
        SERVER_LOGF("cannot turn off heater for tool %d: %v", t, set.error());
        failed = gcode_handling::JoinErrors({failed, set});
      }
    }
    return failed;
  }
  gcode_handling::ActionsLib* plain = lib->Lib();
  common::Status bed = plain->TableHeatManager->SetTemperature(0);
  common::Status line = plain->GCodeQueue->SendLine("TURN_OFF_HEATERS");
  common::Status joined = gcode_handling::JoinErrors({bed, line});
  if (!joined) SERVER_LOGF("cannot turn off heaters: %v", joined.error());
  return joined;
}

void TurnOffHeatersForTools(Library* lib, const ToolIndexes& tools, const std::optional<ToolIndexes>& idle_tools) {
  (void)TurnOffHeatersChecked(lib, tools, idle_tools);
}

void CancelHeatup(const ToolIndexes& tools, Library* lib) {
  if (tools.empty()) {
    TurnOffHeaters(lib);
    return;
  }
  for (std::uint32_t t = 0; t < internal::ToolCount(lib); ++t) {
    if (auto set = internal::SetTarget(lib, internal::ToolSection(lib, t), 0); !set) {
      SERVER_LOGF("cannot cancel heatup for tool %d: %v", t, set.error());
    }
  }
}

}  // namespace varnod::modules::services::commands
