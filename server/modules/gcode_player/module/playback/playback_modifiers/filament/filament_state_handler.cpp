/*
 * Decides between a quiet pause and a tool swap, and builds the matching action list. Both entry
 * points read the hot swap setting first, then take the current tool from the store and ask
 * findHotswapTool for a replacement; a step that fails returns the pause. The two dialects differ
 * in where the heating temperature comes from and in whether the materials must match, and then
 * share HotswapActions. Nothing moves while the list is built: its actions run later, in list
 * order, against the same library.
 */
#include "server/modules/gcode_player/module/playback/playback_modifiers/filament/filament_state_handler.h"

#include <cmath>

#include "common/format.h"
#include "server/core/modframe/log.h"
#include "server/modules/gcode_player/gcode_handling/parsers/gcode_parser/commands/commands.h"
#include "server/modules/material_profiles/api_client/api_client.h"
#include "server/modules/metadata_analyzer/models/models.h"

namespace varnod::modules::gcode_player::playback::filament {

namespace gh = gcode_handling;

namespace {

// The false half of the pair reports that the tool stays the same.
std::pair<gh::ActionsSet, bool> QuietPause(gh::ActionsLib* lib) { return {{gh::commands::pause(lib, true)}, false}; }

// A setting that cannot be read counts as off, so a store failure ends in the pause.
bool HotswapOn(gh::ActionsLib& lib) {
  auto on = StoreOf(lib).GetHotswapState();
  return on && *on;
}

}  // namespace

ProfileReader LiveProfiles() {
  return [](int tool) -> common::Result<std::shared_ptr<const material_profiles::Profile>> {
    // Checked before the cast to eight bits, which would turn 256 into tool 0 and -1 into 255 and
    // so ask for another tool's profile.
    if (tool < 0 || tool > 255) return common::Fail(common::Errorf(common::kGenericError, "invalid tool %d", tool));
    return material_profiles::LocalMaterialProfilesApiClient{}.GetToolProfile(static_cast<std::uint8_t>(tool));
  };
}

storage::Storage& StoreOf(const gh::ActionsLib& lib) {
  return lib.Storage != nullptr ? *lib.Storage : storage::SharedStorage();
}

std::string HeaterSectionOf(const hwdata::Printer& printer, int tool) {
  const auto tools = printer.GetAllTools();
  // Tools count from 0 and a slot may be null. With two tools, both 2 and -1 give the empty name,
  // which the callers treat as an invalid tool.
  if (tool < 0 || static_cast<std::size_t>(tool) >= tools.size() || !tools[static_cast<std::size_t>(tool)]) return "";
  return tools[static_cast<std::size_t>(tool)]->GetSectionName();
}

common::Result<int> RunoutHelper::findHotswapTool(int tool, FilamentDataReader& reader, bool match_material,
                                                  const std::map<int, bool>& clogged) {
  std::string guid;
  // Without a readable profile of the current tool there is no GUID to compare with, so the whole
  // search fails with that error.
  if (match_material) {
    auto profile = Materials(tool);
    if (!profile) return common::Fail(profile.error());
    guid = (*profile)->GUID;
  }
  const int count = static_cast<int>(Printer.GetAllTools().size());
  for (int i = 0; i < count; ++i) {
    if (i == tool) continue;
    // A tool missing from the map counts as not clogged, the same as one marked false.
    if (auto it = clogged.find(i); it != clogged.end() && it->second) continue;
    if (!Printer.GetFilamentControlForTool(i).first) continue;
    auto data = reader.FetchEncoderData(i);
    // A failed sensor read rules the tool out just like an empty one, so an unknown state never
    // leads to a swap.
    if (!data || !data->Enabled || !data->HasFilament) continue;
    if (!match_material) return i;
    auto profile = Materials(i);
    // Unlike the current tool's, a candidate's unreadable profile drops only that candidate, and
    // the search goes on.
    if (profile && (*profile)->GUID == guid) return i;
  }
  return common::Fail(common::kGenericError, kNoHotswapTool);
}

// The caller must have checked that `from` has a heater section, as its name is looked up while
// the list is built. The closure keeps the raw `lib`, so the library must outlive the actions.
gh::ActionsSet HotswapActions(gh::ActionsLib* lib, const hwdata::Printer& printer, int from, int to,
                              gh::GCodeAction heat, gh::GCodeAction purge) {
  // Order matters: the position is saved before the lift so that the last action can return to the
  // print, and the old heater is set to 0 only after the heat action. E is read when its closure
  // runs, not while the list is built.
  return {
      lib->SavePosition(),
      // Held and recorded: a pause while the new tool heats comes back to it, a power cut
      // goes on at the job's height.
      lib->LiftAway(2, 600),
      lib->ClearState(),
      lib->SetExplanation(common::Sprintf("Горячая замена: нагрев сопла %d", to + 1)),
      lib->GoToToolCleanerStandby(to),
      std::move(heat),
      lib->SetTemperature(HeaterSectionOf(printer, from), 0),
      // Over the other nozzle the height no longer tells where the job stands.
      lib->RecordLift(std::nullopt),
      lib->ToolChange(to, nullptr),
      std::move(purge),
      // The tracker's E as it stands after the purge, which moved it.
      [lib] { return lib->Send(common::Sprintf("G92 E%f", lib->PositionTracker.GetAxisPosition('E'))); },
      lib->RestorePositionXYnZ(),
  };
}

std::pair<gh::ActionsSet, bool> RunoutHelper::HandleRunout(gh::ActionsLib* lib, FilamentDataReader& fc) {
  if (!HotswapOn(*lib)) {
    modframe::LogLine("[rh] passed pause");
    return QuietPause(lib);
  }
  return hotswapGCode(lib, fc);
}

std::pair<gh::ActionsSet, bool> RunoutHelper::hotswapGCode(gh::ActionsLib* lib, FilamentDataReader& fc) {
  const int tool = static_cast<int>(StoreOf(*lib).GetCurrentTool());
  if (!lib->HWInteractionAPI) {
    modframe::LogLine("[rh] can't get heatstate");
    return QuietPause(lib);
  }
  // Read before the swap begins, because the list later sets this tool's heater to 0 and its
  // target would be lost.
  auto heaters = lib->HWInteractionAPI->GetHeatersState();
  if (!heaters) {
    modframe::LogLine("[rh] can't get heatstate");
    return QuietPause(lib);
  }
  const std::string section = HeaterSectionOf(Printer, tool);
  if (section.empty()) {
    modframe::LogLine("[rh] invalid curtool");
    return QuietPause(lib);
  }
  // Without the heater's state its target is unknown, and heating the replacement to
  // a guess could ruin the print or the nozzle.
  auto heater = heaters->Heaters.find(section);
  if (heater == heaters->Heaters.end()) {
    modframe::LogLine(common::Sprintf("[rh] no heater state of %s", section));
    return QuietPause(lib);
  }
  // The fraction is dropped, not rounded: a target of 215.7 heats the replacement to 215.
  const int target = static_cast<int>(std::trunc(heater->second.Target));
  // Materials are not compared for this dialect: the lowest tool that qualifies is taken whatever
  // its profile.
  auto next = findHotswapTool(tool, fc, false, lib->CloggedTools);
  if (!next) {
    modframe::LogLine(common::Sprintf("[rh] %s", next.error().Message()));
    return QuietPause(lib);
  }
  modframe::LogLine("[rh] perform hotswap");
  const std::string next_section = HeaterSectionOf(Printer, *next);
  return {HotswapActions(lib, Printer, tool, *next, lib->CreateGenericHeatupAction(next_section, target, 5, true),
                         lib->PushThroughCleaner(10, 120)),
          true};
}

std::pair<gh::ActionsSet, bool> RunoutHelper::HandleRunoutMrdq(gh::mrdq::MrdqActionsLib* mrdq, FilamentDataReader& fc) {
  gh::ActionsLib* lib = mrdq->Lib();
  // A job that prints with both nozzles has no idle one to take over, so it pauses even with hot
  // swap on.
  if (!HotswapOn(*lib) || metadata_analyzer::MeridanActiveNozzles{mrdq->ActiveNozzles}.UsesBothNozzles()) {
    modframe::LogLine("[rh] passed pause");
    return QuietPause(lib);
  }
  return hotswapMrdq(mrdq, fc);
}

std::pair<gh::ActionsSet, bool> RunoutHelper::hotswapMrdq(gh::mrdq::MrdqActionsLib* mrdq, FilamentDataReader& fc) {
  gh::ActionsLib* lib = mrdq->Lib();
  const int tool = static_cast<int>(StoreOf(*lib).GetCurrentTool());
  // Here the replacement must carry the same material GUID. No heater state is read, as the
  // heating step comes from ReachToolTemperature.
  auto next = findHotswapTool(tool, fc, true, lib->CloggedTools);
  if (!next) {
    modframe::LogLine(common::Sprintf("[rh] %s", next.error().Message()));
    return QuietPause(lib);
  }
  // HotswapActions needs this section to switch the old heater off, so the swap is given up
  // without it.
  if (HeaterSectionOf(Printer, tool).empty()) {
    modframe::LogLine("[rh] invalid curtool");
    return QuietPause(lib);
  }
  modframe::LogLine("[rh] perform hotswap");
  return {HotswapActions(lib, Printer, tool, *next, mrdq->ReachToolTemperature(*next), mrdq->ForcePushThroughCleaner()),
          true};
}

}  // namespace varnod::modules::gcode_player::playback::filament
