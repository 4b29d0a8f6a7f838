#include "server/modules/services/module/procedures/nozzle_service/nozzle_service.h"

#include <algorithm>
#include <cmath>
#include <tuple>
#include <vector>

#include "common/format.h"
#include "server/core/modframe/log.h"
#include "server/modules/gcode_player/gcode_handling/parsers/gcode_parser/commands/commands.h"
#include "server/modules/gcode_player/gcode_handling/parsers/gcode_parser/commands/pause_state.h"
#include "server/modules/services/module/helpers/commands/commands.h"
#include "server/modules/services/module/helpers/utils/utils.h"

namespace varnod::modules::services::nozzle_service {
namespace {

constexpr char kCancel[] = "cancel";
constexpr char kContinue[] = "continue";
constexpr char kFinish[] = "finish";
constexpr char kToolChange[] = "tool_change";
// The height check's switch button; any id but "continue" switches.
constexpr char kHeightToolChange[] = "toolchange";
// The head stays this far above the bed, or above a paused part, while the user works
// under it.
constexpr double kServiceLift = 150;
// The service moves' Y: the front of the bed, where the user reaches the nozzles.
constexpr double kServiceY = 40;
// The valve's screws are reached with the head this far left and right of the middle.
constexpr double kValveShift = 90;
// A tool-1 offset below this (mm, either sign) counts as level.
constexpr double kLevelTolerance = 0.5;

using commands::ToolIndexes;

// Plays the actions at once, a continuation's actions in place of the action that asked
// for them; failures are logged and the next action runs.
void PlayIgnoringErrors(gcode_handling::ActionsSet actions) {
  commands::PendingActions pending = commands::Pending(std::move(actions));
  while (!pending.empty()) {
    if (auto step = commands::PlayFront(pending); !step) SERVER_LOGF("nozzle service: %v", step.error());
  }
}

struct Run {
  Library* lib;
  ServiceUiTracker& tracker;
  const localization::NozzleServiceLocalization& text;
  const localization::Common& common;
  ToolIndexes tools;
  bool paused = false;
  double zs = 0;
  bool z_known = false;
  // The nozzles the preparation heated, and the motion host, looked at while a page
  // waits on the user and once more after the press: a target switched off from
  // elsewhere, or lost to a restarted motion host, ends the service before the user is
  // sent on to a valve or a nozzle that has gone cold.
  commands::HeatWatch watch;

  gcode_handling::ActionsLib* Plain() const { return lib->Lib(); }
  double Middle() const { return 0.5 * Plain()->Printer.PrintVolume.MaxX; }

  Layout Page(const std::string& subtitle, const std::string& description) const {
    return fixed_layouts::Make(LayoutTemperature, text.ServiceName, subtitle, description);
  }
  void SetPage(const localization::HintOrExplanation& page, std::vector<Button> buttons) {
    tracker.SetFullForm(Page(page.Title, page.Description), std::move(buttons));
  }
  std::vector<Button> TwoButtons(bool cancel_disabled, bool continue_disabled) const {
    return {{common.CancelButtonLabel, cancel_disabled, kCancel},
            {common.ContinueButtonLabel, continue_disabled, kContinue}};
  }
  std::vector<Button> B1() const { return TwoButtons(false, false); }
  std::vector<Button> B2() const { return TwoButtons(false, true); }
  std::vector<Button> B3() const { return TwoButtons(true, true); }
  std::vector<Button> B4() const { return TwoButtons(true, false); }

  // The move to X = x at the service Y and height, and the wait for it.
  gcode_handling::ActionsSet MoveActions(double x) const {
    gcode_handling::AxisValues axes = {{'X', x}, {'Y', kServiceY}};
    if (z_known) axes.emplace_back('Z', zs);
    axes.emplace_back('F', Plain()->Printer.ServicesFeedrate);
    return {Plain()->TravelTo(std::move(axes)), Plain()->AwaitMoveFinish()};
  }
  // Runs the actions; true when the user cancelled. A failed homing or move fails the
  // run (the end steps park the head and switch the nozzles off).
  bool Stopped(gcode_handling::ActionsSet actions) {
    return commands::ExecOrCancelOrFail(lib, tracker, std::move(actions));
  }
  bool MoveStopped(double x) { return Stopped(MoveActions(x)); }

  // The tool change at once; the run goes on whatever it returns.
  void ChangeTool(int tool) { PlayIgnoringErrors({Plain()->ToolChange(tool, nullptr)}); }

  // A button of a page shown with the nozzles hot; the heaters are looked at meanwhile
  // and, unless the press ends the run, once more before the run goes on.
  Button Pressed() {
    const Button pressed = commands::WaitUserPressButtonWatched(lib, tracker, watch);
    if (pressed.id != kCancel && pressed.id != kFinish) watch.Look();
    return pressed;
  }
  // A button; true when it ends the run ("cancel" or "finish").
  bool Ends() {
    const Button pressed = Pressed();
    return pressed.id == kCancel || pressed.id == kFinish;
  }

  double ToolOneOffset() const { return Plain()->Storage->GetToolZOffset(1); }

  // Heat, homing and the first move; true when the run ends there.
  bool Prepare(double first_x) {
    SetPage(text.Preparing, B2());
    commands::ProfileMap profiles;
    for (std::uint32_t t : tools) {
      auto profile = lib->MaterialProfiles().GetToolProfile(static_cast<std::uint8_t>(t));
      if (!profile) throw common::Panic("error getting profile: " + profile.error().Message());
      profiles[t] = *profile;
    }
    commands::ClearTargetFromUnusedTools(profiles, lib);
    if (commands::HeatUpFromProfiles(profiles, 0, tracker, lib, false, false)) return true;
    commands::WatchProfileTargets(watch, lib, profiles, false);
    auto homing = commands::OptionalHoming(lib, {true, true, !paused});
    if (!homing) throw common::Panic("[NZS] " + homing.error().Message());
    tracker.SetButtons(B3());
    gcode_handling::ActionsSet actions = std::move(*homing);
    for (auto& a : MoveActions(first_x)) actions.push_back(std::move(a));
    return Stopped(std::move(actions));
  }

  void SelectNozzleDiameters() {
    Layout layout = fixed_layouts::Make(LayoutNozzleSelector, text.SelectNozzleDiameters.Title, "",
                                        text.SelectNozzleDiameters.Description);
    layout.widget_data = common::Json{{"tools", tools}};
    tracker.SetFullForm(std::move(layout), {{"<house>", false, kCancel}, {text.FinishButtonLabel, false, kFinish}});
    (void)tracker.WaitUserPressButton();
  }

  void OneTool() {
    if (Prepare(Middle())) return;
    tracker.SetStage(1);
    SetPage(text.ReplaceNozzle, B1());
    if (Ends()) return;
    commands::RestorePreheat(lib);
    tracker.SetStage(2);
    SelectNozzleDiameters();
  }

  // The page "moving the print head" while the head goes to x; true when stopped.
  bool MoveWithPage(double x) {
    SetPage(text.MovingPrintHead, B3());
    return MoveStopped(x);
  }

  // Probes both nozzles until tool 1 sits level with tool 0; true when the run ends.
  bool HeightCheck() {
    const double c = Middle();
    tracker.SetStage(5);
    for (;;) {
      SetPage(text.CheckingHeightDifference, B3());
      gcode_handling::GCode probe{"G28", gcode_handling::GCodeParams{}, {}};
      probe.Params->Set("Z", "");
      probe.Params->Set("T", "01");
      PlayIgnoringErrors(gcode_handling::commands::GenericHoming(probe, Plain()));
      const double d = ToolOneOffset();
      if (std::fabs(d) < kLevelTolerance) break;

      // The nozzle to tighten is the lower one: the right one (tool 1) when the left
      // stands higher, and so first.
      tracker.SetLayout(Page(common::Sprintf(text.HeightDifferenceResult, d),
                             d < 0 ? text.LeftNozzleHigher.Description : text.RightNozzleHigher.Description));
      const std::vector<Button> active = {{text.SwitchNozzlesButtonLabel, false, kHeightToolChange},
                                          {common.ContinueButtonLabel, false, kContinue}};
      tracker.SetButtons(active);
      if (MoveStopped(c)) return true;
      for (int nozzle = d < 0 ? 1 : 0;; ++nozzle) {
        ChangeTool(nozzle % 2);
        // Setting equal buttons again would make a press on them stale.
        if (tracker.GetCurrentButtons() != active) tracker.SetButtons(active);
        if (Pressed().id == kContinue) break;
        tracker.SetButtons({{text.SwitchNozzlesButtonLabel, true, kHeightToolChange},
                            {common.ContinueButtonLabel, false, kContinue}});
      }
    }
    tracker.SetStage(6);
    tracker.SetFullForm(
        Page(common::Sprintf(text.HeightDifferenceResult, ToolOneOffset()), text.NozzlesAligned.Description), B4());
    if (MoveStopped(c)) return true;
    (void)Pressed();
    return false;
  }

  void SeveralTools() {
    const double c = Middle();
    if (Prepare(c + kValveShift)) return;
    SetPage(text.UnscrewLeftValve, B1());
    tracker.SetStage(2);
    if (Ends()) return;
    if (MoveWithPage(c - kValveShift)) return;
    SetPage(text.UnscrewRightValve, B1());
    tracker.SetStage(3);
    if (Ends()) return;
    if (MoveWithPage(c)) return;
    ChangeTool(0);
    tracker.SetStage(4);
    for (int active = 0;; ++active) {
      SetPage(text.ReplaceNozzle, {{text.SwitchNozzlesButtonLabel, false, kToolChange},
                                   {common.ContinueButtonLabel, false, kContinue}});
      if (Pressed().id == kContinue) break;
      SetPage(text.SwitchingNozzles, {{text.SwitchNozzlesButtonLabel, true, kToolChange},
                                      {common.ContinueButtonLabel, true, kContinue}});
      ChangeTool((active + 1) % 2);
    }
    if (!paused && HeightCheck()) return;
    if (MoveWithPage(c - kValveShift)) return;
    tracker.SetStage(7);
    SetPage(text.ScrewRightValve, B4());
    if (Ends()) return;
    if (MoveWithPage(c + kValveShift)) return;
    tracker.SetStage(8);
    SetPage(text.ScrewLeftValve, B4());
    if (Ends()) return;
    commands::RestorePreheat(lib);
    tracker.SetStage(9);
    SelectNozzleDiameters();
  }
};

}  // namespace

std::pair<double, bool> NozzleService::getServiceZ(Library* lib, bool paused) {
  gcode_handling::ActionsLib* plain = lib->Lib();
  if (paused) {
    const auto at = gcode_handling::SavedPauseState().Get().ResumeXYZ;
    return {std::min((at ? at->Z : 0) + kServiceLift, plain->Printer.PrintVolume.MaxZ), at.has_value()};
  }
  if (!plain->HWInteractionAPI) throw common::Panic("[NZS] the action library has no motion-host state client");
  const auto position = plain->HWInteractionAPI->GetThPosition();
  if (!position) throw common::Panic("[NZS] " + position.error().Message());
  return {std::max(position->Z, kServiceLift), true};
}

void NozzleService::Start(Library* lib) { Perform(lib); }

void NozzleService::Perform(Library* lib) {
  auto tracker = run_.Begin();
  const auto locale = run_.Locale();
  Run run{lib, *tracker, locale->Services.NozzleService, locale->Services.Common, {}, false, 0, false,
          commands::HeatWatch(lib, "nozzle service", [](const std::string& why) {
            return "Сервис сопла прерван: " + why + ".";
          })};
  run.paused = utils::IsRunningDuringPause();
  const std::size_t count = lib->Lib()->Printer.GetAllTools().size();
  for (std::size_t t = 0; t < count; ++t) run.tools.push_back(static_cast<std::uint32_t>(t));
  // However the run ends: the head back to the standby position, then every nozzle off.
  commands::EndSteps end("nozzle service", {[lib] { commands::ServiceToolheadParking(lib); },
                                            [lib, tools = run.tools] { commands::CancelHeatup(tools, lib); }});
  std::tie(run.zs, run.z_known) = getServiceZ(lib, run.paused);
  if (count > 1) {
    tracker->SetStagesAmount(9);
    tracker->SetStage(1);
    run.SeveralTools();
  } else {
    tracker->SetStagesAmount(2);
    tracker->SetStage(0);
    run.OneTool();
  }
}

}  // namespace varnod::modules::services::nozzle_service
