#include "server/modules/services/module/procedures/material/material.h"

#include <algorithm>
#include <cmath>

#include "common/format.h"
#include "server/core/modframe/log.h"
#include "server/modules/gcode_player/gcode_handling/parsers/gcode_parser/commands/pause_state.h"
#include "server/modules/localization/module/localization_module.h"
#include "server/modules/services/module/helpers/utils/utils.h"

namespace varnod::modules::services::material {
namespace {

constexpr char kCancel[] = "cancel";
constexpr char kContinue[] = "continue";
constexpr char kFinish[] = "finish";
// The length fed into, or pulled out of, each nozzle.
constexpr double kFeedLength = 100;
// The load's feed speed, mm/s.
constexpr double kLoadSpeed = 2;
// How far above a paused part the head goes for the filament work.
constexpr double kPausedLift = 50;

using commands::ProfileMap;
using commands::ToolIndexes;

// The end steps of a run once its tools are known: the head back to the standby X and
// Y, then the nozzles off, however the run ends.
commands::EndSteps ParkXYAndCool(Library* lib, ToolIndexes tools) {
  return commands::EndSteps("material", {[lib] { commands::ServiceToolheadParkingXY(lib); },
                                         [lib, tools] { commands::CancelHeatup(tools, lib); }});
}

Layout Page(const std::string& title, const std::string& subtitle, const std::string& description) {
  return fixed_layouts::Make(LayoutTemperature, title, subtitle, description);
}

int Shown(std::uint32_t tool) { return static_cast<int>(tool) + 1; }

// A page text with the nozzle's number where the text has a place for it; the texts of
// some pages name no nozzle and stand as they are.
std::string WithTool(const std::string& text, std::uint32_t tool) {
  return utils::FillText(text, Shown(tool));
}

// Homing of the wanted axes that are not homed yet; a failed query ends the run.
gcode_handling::ActionsSet Homing(Library* lib, std::vector<bool> axes) {
  auto homing = commands::OptionalHoming(lib, axes);
  if (!homing) throw common::Panic("[ULMS] " + homing.error().Message());
  return std::move(*homing);
}

// Runs the actions; true when the user cancelled. A failed action fails the run.
bool Stopped(Library* lib, ServiceUiTracker& tracker, gcode_handling::ActionsSet actions) {
  return commands::ExecOrCancelOrFail(lib, tracker, std::move(actions));
}

// The tool change to `tool` and the extruder reset; true when stopped.
bool SelectTool(Library* lib, ServiceUiTracker& tracker, std::uint32_t tool) {
  gcode_handling::ActionsLib* plain = lib->Lib();
  return Stopped(lib, tracker, {plain->ToolChange(static_cast<int>(tool), nullptr), plain->ResetE()});
}

std::vector<Button> TwoButtons(const localization::Common& c, bool cancel_disabled, bool continue_disabled) {
  return {{c.CancelButtonLabel, cancel_disabled, kCancel}, {c.ContinueButtonLabel, continue_disabled, kContinue}};
}

std::vector<Button> LastButtons() { return {{"Повторить", false, kContinue}, {"Завершить", false, kFinish}}; }

// True for "cancel" and "finish" on the last page.
bool Ends(const Button& pressed) { return pressed.id == kCancel || pressed.id == kFinish; }

// A selected tool whose profile gives a temperature the nozzle cannot work at (0 °C,
// which the profile schema allows, or anything below the procedures' floor or above the
// heater's range) is refused on a page naming the nozzle and the profile, before
// anything is heated or moved: no filament may be pushed or pulled through a nozzle
// that never gets hot. True when the run ends there. `extract`: the tools go to their
// extraction temperature, else to their printing one.
bool RefusedUnheated(Library* lib, ServiceUiTracker& tracker, const ProfileMap& profiles, bool extract,
                     const std::string& title, const localization::Common& common) {
  return commands::RefusedUnworkableNozzle(tracker, profiles, lib, extract, title, common.FinishButtonLabel);
}

// ---- load -------------------------------------------------------------------------------

struct Load {
  Library* lib;
  ServiceUiTracker& tracker;
  const localization::LoadFilamentLocalization& text;
  const localization::Common& common;
  // The nozzles the preparation heated, and the motion host, looked at while a page waits
  // on the user and before the filament is fed: a target switched off from elsewhere, or
  // lost to a restarted motion host, ends the load before filament goes through a cold
  // nozzle.
  commands::HeatWatch watch;

  bool initLoadMaterial(const ProfileMap& profiles) {
    gcode_handling::ActionsLib* plain = lib->Lib();
    tracker.SetStage(1);
    tracker.SetFullForm(Page(text.ServiceName, text.Preparing.Title, text.Preparing.Description),
                        TwoButtons(common, false, true));
    gcode_handling::ActionsSet actions = Homing(lib, {true, true, true});
    const bool homes = !actions.empty();
    if (commands::HeatUpFromProfiles(profiles, 0, tracker, lib, false, homes)) return true;
    commands::WatchProfileTargets(watch, lib, profiles, false);
    tracker.SetButtons(TwoButtons(common, true, true));

    const hwdata::Point3D& at = plain->Printer.FilamentOperationsPosition;
    gcode_handling::AxisValues move = {{'X', at.X}, {'Y', at.Y}};
    if (utils::IsRunningDuringPause()) {
      if (const auto paused = gcode_handling::SavedPauseState().Get().ResumeXYZ) {
        move.emplace_back('Z', std::min(paused->Z + kPausedLift, plain->Printer.PrintVolume.MaxZ));
      }
    } else {
      move.emplace_back('Z', at.Z);
    }
    move.emplace_back('F', plain->Printer.ServicesFeedrate);
    actions.push_back(plain->TravelTo(std::move(move)));
    actions.push_back(plain->AwaitMoveFinish());
    if (Stopped(lib, tracker, std::move(actions))) return true;
    commands::ClearTargetFromUnusedTools(profiles, lib);
    return false;
  }

  // The filament control sees the filament, or the user presses; false for "cancel".
  bool WaitForFilament(std::uint32_t tool) {
    gcode_handling::ActionsLib* plain = lib->Lib();
    // The presence switch is the tool's, as the settings page and the run-out check key
    // it, not the control's place in the printer's list.
    const auto control = plain->Printer.GetFilamentControlForTool(static_cast<int>(tool)).first;
    const auto checks =
        control ? plain->Storage->GetEncoderUsedInFrsState(static_cast<int>(tool)) : common::Result<bool>(false);
    if (control && checks && *checks) return commands::ProceedByFcOrButton(lib, tracker, tool, &watch);
    return commands::WaitUserPressButtonWatched(lib, tracker, watch).id != kCancel;
  }

  bool insertInTool(std::uint32_t tool) {
    if (SelectTool(lib, tracker, tool)) return true;
    tracker.SetFullForm(Page(text.ServiceName, WithTool(text.InsertFilamentInPrintHead.Title, tool),
                             text.InsertFilamentInPrintHead.Description),
                        TwoButtons(common, false, false));
    if (!WaitForFilament(tool)) return true;
    // The nozzles as the wait last saw them may have gone cold since.
    watch.Look();
    tracker.ProgressOneStage();
    tracker.SetFullForm(Page(text.ServiceName, WithTool(text.PrinterIsInsertingPlastic.Title, tool),
                             text.PrinterIsInsertingPlastic.Description),
                        TwoButtons(common, false, false));
    if (Stopped(lib, tracker, commands::FormContinuousExtrusionActions(kFeedLength, kLoadSpeed, lib))) return true;
    tracker.ProgressOneStage();
    return false;
  }
};

// ---- unload -------------------------------------------------------------------------------

struct Unload {
  Library* lib;
  ServiceUiTracker& tracker;
  const localization::UnloadFilamentLocalization& text;
  const localization::Common& common;
  // Heat the selected tools to their extraction temperature (cold unload) or their
  // printing temperature (hot unload).
  bool extract;

  bool initUnload(const ProfileMap& profiles) {
    gcode_handling::ActionsLib* plain = lib->Lib();
    tracker.SetStage(1);
    tracker.SetFullForm(Page(text.ServiceName, text.Preparing.Title, text.Preparing.Description),
                        TwoButtons(common, false, true));
    gcode_handling::ActionsSet actions = Homing(lib, {true, true, false});
    const bool homes = !actions.empty();
    if (commands::HeatUpFromProfiles(profiles, 0, tracker, lib, extract, homes)) return true;
    tracker.SetButtons(TwoButtons(common, true, true));
    const hwdata::Point3D& at = plain->Printer.FilamentOperationsPosition;
    actions.push_back(plain->TravelTo({{'X', at.X}, {'Y', at.Y}, {'F', plain->Printer.ServicesFeedrate}}));
    actions.push_back(plain->AwaitMoveFinish());
    if (Stopped(lib, tracker, std::move(actions))) return true;
    commands::ClearTargetFromUnusedTools(profiles, lib);
    return false;
  }

  bool ejectFromTool(std::uint32_t tool, double speed) {
    if (SelectTool(lib, tracker, tool)) return true;
    tracker.SetFullForm(Page(text.ServiceName, text.IsCurrentlyEjecting.Title,
                             WithTool(text.IsCurrentlyEjecting.Description, tool)),
                        TwoButtons(common, false, false));
    if (Stopped(lib, tracker, commands::FormContinuousExtrusionActions(-kFeedLength, speed, lib))) return true;
    tracker.ProgressOneStage();
    return false;
  }

  // The unload of the tools once they are known and checked.
  void Run(const ToolIndexes& tools, bool progress_first) {
    commands::EndSteps end = ParkXYAndCool(lib, tools);
    const auto n = static_cast<std::int32_t>(tools.size());
    tracker.SetStagesAmount(n + 2);
    if (progress_first) tracker.ProgressOneStage();
    const ProfileMap profiles = commands::GetAllProfiles(tools, lib->MaterialProfiles());
    if (RefusedUnheated(lib, tracker, profiles, extract, text.ServiceName, common)) return;
    const ToolIndexes idle = idleToolsAtServiceStart(tools, profiles, lib);
    tracker.SetStage(1);
    for (;;) {
      if (initUnload(profiles)) return;
      tracker.SetStage(2);
      for (std::uint32_t t : tools) {
        const auto profile = lib->ToolMaterial(t);
        if (!profile) throw common::Panic(common::Sprintf("Не назначен профиль на сопло %d", t));
        if (ejectFromTool(t, (*profile)->ExtractMaterialSpeed)) return;
      }
      tracker.SetFullForm(Page(text.ServiceName, WithTool(text.EjectManually.Title, tools.back()),
                               text.EjectManually.Description),
                          LastButtons());
      commands::RestorePreheat(lib);
      commands::TurnOffHeatersForTools(lib, tools, idle);
      if (Ends(tracker.WaitUserPressButton())) return;
    }
  }
};

}  // namespace

ToolIndexes idleToolsAtServiceStart(const ToolIndexes& tools, const ProfileMap& profiles, Library* lib) {
  gcode_handling::ActionsLib* plain = lib->Lib();
  const auto heaters = plain->HWInteractionAPI->GetHeatersState();
  if (!heaters) {
    SERVER_LOGF("cannot read nozzle targets before material load: %v", heaters.error());
    return {};
  }
  const auto all = plain->Printer.GetAllTools();
  ToolIndexes idle;
  for (std::uint32_t t : tools) {
    if (t >= all.size()) continue;
    const auto state = heaters->Heaters.find(all[t]->GetSectionName());
    const auto profile = profiles.find(t);
    if (state == heaters->Heaters.end() || profile == profiles.end() || !profile->second) continue;
    const double target = state->second.Target;
    if (target > 0 && std::abs(target - profile->second->IdleTemp) < 0.5) idle.push_back(t);
  }
  return idle;
}

void LoadMaterialService::Start(Library* lib) {
  auto tracker_ptr = run_.Begin();
  ServiceUiTracker& tracker = *tracker_ptr;
  const auto locale = run_.Locale();
  const auto& text = locale->Services.LoadFilament;
  Load load{lib, tracker, text, locale->Services.Common, commands::HeatWatch(lib, "material load", [](const std::string& why) {
              return "Заправка прервана: " + why + ". Материал не подан.";
            })};

  const commands::ToolChoice choice =
      commands::SelectTools("Выберите сопла для заправки материала", tracker, lib->Lib()->Printer);
  if (choice.cancelled) return;
  const ToolIndexes& tools = choice.tools;
  commands::EndSteps end = ParkXYAndCool(lib, tools);

  Layout profiles_page = fixed_layouts::Make(LayoutFilamentSelector, text.SelectProfiles.Title,
                                             text.SelectProfiles.SubTitle, text.SelectProfiles.Description);
  profiles_page.widget_data = common::Json{{"tools", tools}};
  tracker.SetFullForm(std::move(profiles_page),
                      {{"<house>", false, kCancel}, {text.StartServiceLabel, false, kContinue}});
  tracker.SetStagesAmount(2 * static_cast<std::int32_t>(tools.size()) + 2);
  tracker.SetStage(1);
  if (tracker.WaitUserPressButton().id == kCancel) return;

  const ProfileMap profiles = commands::GetAllProfiles(tools, lib->MaterialProfiles());
  if (RefusedUnheated(lib, tracker, profiles, false, text.ServiceName, locale->Services.Common)) return;
  const ToolIndexes idle = idleToolsAtServiceStart(tools, profiles, lib);
  commands::ClearTargetFromUnusedTools(profiles, lib);
  for (;;) {
    if (load.initLoadMaterial(profiles)) return;
    tracker.SetStage(2);
    for (std::uint32_t t : tools) {
      if (load.insertInTool(t)) return;
    }
    tracker.SetFullForm(Page(text.ServiceName, WithTool(text.PlaceTubeBack.Title, tools.back()),
                             text.PlaceTubeBack.Description),
                        LastButtons());
    commands::RestorePreheat(lib);
    commands::TurnOffHeatersForTools(lib, tools, idle);
    if (Ends(tracker.WaitUserPressButton())) return;
  }
}

std::string UnloadMaterialService::GetSpecialID() {
  if (SelectedTools.size() == 1) return common::Sprintf("unload_material_tool_%d", SelectedTools.front());
  return "unload_material";
}

void UnloadMaterialService::Start(Library* lib) {
  auto tracker_ptr = run_.Begin();
  ServiceUiTracker& tracker = *tracker_ptr;
  const auto locale = run_.Locale();
  const auto& text = locale->Services.UnloadFilament;
  ToolIndexes tools = SelectedTools;
  if (tools.empty()) {
    const commands::ToolChoice choice = commands::SelectTools(text.SelectNozzlesTitle, tracker, lib->Lib()->Printer);
    if (choice.cancelled) return;
    tools = choice.tools;
  }
  const std::size_t count = lib->Lib()->Printer.GetAllTools().size();
  if (std::any_of(tools.begin(), tools.end(), [count](std::uint32_t t) { return t >= count; })) return;
  Unload{lib, tracker, text, locale->Services.Common, true}.Run(tools, true);
}

void UnloadMaterialHotService::Start(Library* lib) {
  auto tracker_ptr = run_.Begin();
  ServiceUiTracker& tracker = *tracker_ptr;
  const auto locale = run_.Locale();
  const auto& text = locale->Services.UnloadFilamentHot;
  const commands::ToolChoice choice = commands::SelectTools(text.SelectNozzlesTitle, tracker, lib->Lib()->Printer);
  if (choice.cancelled) return;
  Unload{lib, tracker, text, locale->Services.Common, false}.Run(choice.tools, false);
}

}  // namespace varnod::modules::services::material
