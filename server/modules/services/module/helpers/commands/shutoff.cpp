// Heater shut-off. A procedure run while a print is paused must not cool what the
// paused job still needs: a two-nozzle job of the maker's slicer keeps its idle tools
// at their idle temperature, and the bed and chamber are never touched, since a cold bed
// lets the part come loose.
#include <algorithm>
#include <functional>
#include <vector>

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

// A tool's target 0, as a step of a shut-off list; `what` heads the log line of its
// failure.
std::function<common::Status()> ToolOff(Library* lib, std::uint32_t tool, const char* what) {
  return [lib, tool, what]() -> common::Status {
    auto set = internal::SetTarget(lib, internal::ToolSection(lib, tool), 0);
    if (!set) SERVER_LOGF("%s %d: %v", what, tool, set.error());
    return set;
  };
}

common::Status ShutOffDuringPrint(Library* lib, const std::string& reading_id, const ToolIndexes& tools,
                                  const std::optional<ToolIndexes>& idle_tools) {
  const auto path = [&] {
    // A streamer that does not answer leaves the file unknown (below), and the shut-off
    // still runs.
    const internal::UnansweredCallsReturn quiet;
    fs_streamer::FsStreamerApiClient streamer{modframe::ResolveModule("fs-streamer")};
    return streamer.GetFilePath(reading_id);
  }();
  // A job whose file is unknown keeps no idle temperatures: its tools go to 0, as for a
  // job that is not a two-nozzle one. The runner puts back what the paused print had
  // before the procedure; a nozzle the procedure heated must not stay hot meanwhile.
  if (!path) SERVER_LOGF("cannot get paused file path for heater shutdown: %v", path.error());
  const bool keep_idle = path && KeepsIdleTemperatures(*path);
  const ToolIndexes& keep = idle_tools ? *idle_tools : tools;
  const std::uint32_t count = internal::ToolCount(lib);
  ToolIndexes list;
  for (std::uint32_t t : tools) {
    if (t < count) list.push_back(t);
  }
  if (tools.empty()) {
    for (std::uint32_t t = 0; t < count; ++t) list.push_back(t);
  }
  std::vector<std::function<common::Status()>> steps;
  for (std::uint32_t t : list) {
    steps.push_back([lib, t, idle = keep_idle && Contains(keep, t)]() -> common::Status {
      int target = 0;
      if (idle) {
        const auto profile = lib->ToolMaterial(t);
        if (!profile) {
          SERVER_LOGF("%v", profile.error());
          SERVER_LOGF("cannot set shutdown temperature for tool %d: %v", t, profile.error());
          return common::Fail(profile.error());
        }
        target = (*profile)->IdleTemp;
      }
      auto set = internal::SetTarget(lib, internal::ToolSection(lib, t), target);
      if (!set) SERVER_LOGF("cannot set shutdown temperature for tool %d: %v", t, set.error());
      return set;
    });
  }
  common::Status failed = TryEveryStep("heater shutdown", steps);
  if (!path) failed = gcode_handling::JoinErrors({failed, common::Fail(path.error())});
  return failed;
}

}  // namespace

PrintOwner AskPrintOwner() {
  auto status = internal::PlayerStatus();
  PrintOwner owner;
  if (!status) {
    owner.why = std::move(status).error();
  } else if (status->is_playing) {
    owner.kind = PrintOwner::Kind::kPrint;
    owner.reading_id = std::move(status->reading_id);
  } else {
    owner.kind = PrintOwner::Kind::kNone;
  }
  return owner;
}

common::Status TurnOffHeatersChecked(Library* lib, const ToolIndexes& tools,
                                     const std::optional<ToolIndexes>& idle_tools) {
  return TurnOffHeatersChecked(lib, AskPrintOwner(), tools, idle_tools);
}

common::Status TurnOffHeatersChecked(Library* lib, const PrintOwner& owner, const ToolIndexes& tools,
                                     const std::optional<ToolIndexes>& idle_tools) {
  switch (owner.kind) {
    case PrintOwner::Kind::kPrint:
      return ShutOffDuringPrint(lib, owner.reading_id, tools, idle_tools);
    case PrintOwner::Kind::kUnknown:
      // Whether a print is paused cannot be told: whatever heat this procedure raised
      // must not stay on unwatched, so everything that can be reached goes off as
      // without a print.
      SERVER_LOGF("cannot get player status for heater shutdown: %v", owner.why);
      break;
    case PrintOwner::Kind::kNone:
      break;
  }
  std::vector<std::function<common::Status()>> steps;
  if (!tools.empty()) {
    const std::uint32_t count = internal::ToolCount(lib);
    for (std::uint32_t t : tools) {
      if (t < count) steps.push_back(ToolOff(lib, t, "cannot turn off heater for tool"));
    }
    return TryEveryStep("heater shutdown", steps);
  }
  gcode_handling::ActionsLib* plain = lib->Lib();
  const auto logged = [](common::Status st) {
    if (!st) SERVER_LOGF("cannot turn off heaters: %v", st.error());
    return st;
  };
  return TryEveryStep("cannot turn off heaters",
                      {[plain, logged] { return logged(plain->TableHeatManager->SetTemperature(0)); },
                       [plain, logged] { return logged(plain->GCodeQueue->SendLine("TURN_OFF_HEATERS")); }});
}

void TurnOffHeatersForTools(Library* lib, const ToolIndexes& tools, const std::optional<ToolIndexes>& idle_tools) {
  (void)TurnOffHeatersChecked(lib, tools, idle_tools);
}

void CancelHeatup(const ToolIndexes& tools, Library* lib) {
  if (tools.empty()) {
    TurnOffHeaters(lib);
    return;
  }
  std::vector<std::function<common::Status()>> steps;
  for (std::uint32_t t = 0; t < internal::ToolCount(lib); ++t) {
    steps.push_back(ToolOff(lib, t, "cannot cancel heatup for tool"));
  }
  (void)TryEveryStep("cannot cancel heatup", steps);
}

}  // namespace varnod::modules::services::commands
