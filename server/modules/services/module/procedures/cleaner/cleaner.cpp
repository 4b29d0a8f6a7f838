/*
 * Runs three user procedures at the printer's nozzle cleaner: tuning its stored X/Y offset,
 * checking that the nozzle stands over it, and feeding material there. Each run is skipped during
 * a pause; otherwise the user picks a cleaner, its link gives the tool, and after homing and the
 * tool change the head goes to the cleaner's position. That position includes the offset the
 * tuning stores, so the check and the feed test use its result. End steps park the head however a
 * run ends once they are armed, so where they are armed matters. The tuning fails the run on a
 * missing cleaner or position, while the other two log it and return.
 */
#include "server/modules/services/module/procedures/cleaner/cleaner.h"

#include <algorithm>
#include <charconv>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include "common/format.h"
#include "server/core/modframe/log.h"
#include "server/modules/gcode_player/gcode_handling/parsers/gcode_parser/actions/utils/cleaner_positions.h"
#include "server/modules/services/module/helpers/commands/commands.h"
#include "server/modules/services/module/helpers/utils/utils.h"

namespace varnod::modules::services::cleaner {
namespace {

// Ids the pages give their buttons and the code compares with the pressed one. "continue" depends
// on the page: it switches the axis in the setup and starts another feed in the feed test.
constexpr char kCancel[] = "cancel";
constexpr char kContinue[] = "continue";
constexpr char kFinish[] = "finish";

// Nothing moves until the returned function is called. It holds the bare pointer, so lib must
// outlive the end steps that keep it.
std::function<void()> ParkXY(Library* lib) {
  return [lib] { commands::ServiceToolheadParkingXY(lib); };
}

Layout Page(const std::string& title, const localization::HintOrExplanation& text) {
  return fixed_layouts::Make(LayoutTemperature, title, text.Title, text.Description);
}

// The setup's cleaner: an index outside the printer's list ends the run as a failure.
const hwdata::Cleaner& SetupCleaner(const hwdata::Printer& printer, std::uint32_t index) {
  // The index is unsigned and counts from 0, so one test covers both ends: with two cleaners, 0
  // and 1 pass and 2 fails the run.
  if (index >= printer.Cleaners.size()) {
    throw common::Panic(common::Sprintf("there is no cleaner %d", index));
  }
  // A reference into the printer's own list, valid only as long as that list is unchanged.
  return printer.Cleaners[index];
}

// The tool the setup moves over the cleaner: the linked tool, or the first tool of the
// linked head.
int SetupTool(const hwdata::Printer& printer, const hwdata::Cleaner& cleaner) {
  // Any link other than a tool link is read as a head link here; CheckedTool tells the two apart.
  if (cleaner.LinkType == hwdata::kLinkTool) return cleaner.LinkedId;
  return printer.GetFirstToolOfToolhead(cleaner.LinkedId);
}

// The checks' tool of a cleaner; none for an index outside the list, a head without
// tools, an unknown link or a tool the printer does not have.
std::optional<std::uint32_t> CheckedTool(const hwdata::Printer& printer, std::uint32_t index) {
  if (index >= printer.Cleaners.size()) return std::nullopt;
  const hwdata::Cleaner& cleaner = printer.Cleaners[index];
  // Stays -1 when the link is of neither kind, which the range test below turns into "none".
  int tool = -1;
  if (cleaner.LinkType == hwdata::kLinkTool) {
    tool = cleaner.LinkedId;
  } else if (cleaner.LinkType == hwdata::kLinkToolhead) {
    tool = printer.GetFirstToolOfToolhead(cleaner.LinkedId);
  }
  // With two tools, 0 and 1 pass, while -1 and 2 give none.
  if (tool < 0 || static_cast<std::size_t>(tool) >= printer.GetAllTools().size()) return std::nullopt;
  return static_cast<std::uint32_t>(tool);
}

// The configured place of the cleaner together with the stored offset. Callers must handle "none"
// before they build the moves.
std::optional<geometry::Point2D> AbsolutePosition(Library* lib, std::uint32_t tool) {
  gcode_handling::ActionsLib* plain = lib->Lib();
  return gcode_handling::GetCleanerAbsPositionForTool(plain->Storage, plain->Printer, static_cast<int>(tool));
}

// The tool change, the cleaner's standby point, onto the cleaner, the wait for the moves.
gcode_handling::ActionsSet ToTheCleaner(Library* lib, std::uint32_t tool, geometry::Point2D at) {
  // Only builds the set; the caller appends it to the homing actions and runs both together, so
  // the head is homed before it travels.
  gcode_handling::ActionsLib* plain = lib->Lib();
  const int t = static_cast<int>(tool);
  gcode_handling::ActionsSet actions;
  actions.push_back(plain->ToolChange(t, nullptr));
  actions.push_back(plain->GoToToolCleanerStandby(t));
  actions.push_back(plain->TravelTo({{'X', at.X}, {'Y', at.Y}, {'F', plain->Printer.ServicesFeedrate}}));
  // The set must not end with moves still under way: the callers next tell the user that the
  // nozzle is over the cleaner, or start to feed.
  actions.push_back(plain->AwaitMoveFinish());
  return actions;
}

// Runs the actions; true when the user cancelled. A failed homing, move or feed fails
// the run (the end steps that are armed still run).
bool Stopped(Library* lib, ServiceUiTracker& tracker, gcode_handling::ActionsSet actions) {
  return commands::ExecOrCancelOrFail(lib, tracker, std::move(actions));
}

// Takes the second set by value and moves its actions to the end of the first, keeping their
// order.
void Append(gcode_handling::ActionsSet& to, gcode_handling::ActionsSet more) {
  for (auto& action : more) to.push_back(std::move(action));
}


// Reads a step button's id as a number, and only if the whole id is one: "-0.1" gives -0.1, "0.1x"
// and an empty id give none. A leading plus is not accepted by from_chars, which is why the button
// labelled "+0.1" has the id "0.1".
std::optional<double> Step(const std::string& id) {
  double value = 0;
  const auto [end, err] = std::from_chars(id.data(), id.data() + id.size(), value);
  if (err != std::errc() || end != id.data() + id.size() || id.empty()) return std::nullopt;
  return value;
}

}  // namespace

// ---- CleanerSetup -----------------------------------------------------------------------

void CleanerSetup::Start(Library* lib) {
  if (utils::IsRunningDuringPause()) return;
  Perform(lib);
}

void CleanerSetup::Perform(Library* lib) {
  // Armed before the choice of the cleaner, so even a cancelled choice parks the head; the other
  // two procedures arm theirs later.
  commands::EndSteps end("cleaner procedure", {ParkXY(lib)});
  gcode_handling::ActionsLib* plain = lib->Lib();
  auto tracker = run_.Begin();
  const auto locale = run_.Locale();
  const auto& text = locale->Services.CleanerPosition;
  const auto& labels = locale->Services.Common;

  const commands::CleanerChoice choice = commands::SelectCleaners(text.SelectCleanerTitle, *tracker, plain->Printer);
  if (choice.cancelled) return;
  tracker->SetStagesAmount(3);
  tracker->SetFullForm(Page(text.ServiceName, text.Preparing),
                       {{labels.CancelButtonLabel, false, kCancel}, {labels.ContinueButtonLabel, true, kContinue}});
  tracker->ProgressOneStage();
  auto homing = commands::OptionalHoming(lib, {true, true});
  if (!homing) throw common::Panic("[ULMS] " + homing.error().Message());
  // Homing and the tool change run with both buttons disabled; the next form set here is the X
  // page, with buttons of its own.
  tracker->SetButtons({{labels.CancelButtonLabel, true, kCancel}, {labels.ContinueButtonLabel, true, kContinue}});
  // Homing must have come to rest before the tool change below is run.
  homing->push_back(plain->AwaitMoveFinish());
  if (Stopped(lib, *tracker, std::move(*homing))) return;

  const hwdata::Cleaner& cleaner = SetupCleaner(plain->Printer, choice.cleaner);
  // ToolChange returns an action, and the trailing call runs it at once. A failure is logged and
  // the run goes on.
  if (auto changed = plain->ToolChange(SetupTool(plain->Printer, cleaner), nullptr)(); !changed) {
    SERVER_LOGF("%v", changed.error());
  }
  for (;;) {
    // The stage is set, not counted up, because the user may go from Y back to X: the X page is
    // always stage 2 and the Y page stage 3.
    tracker->SetStage(2);
    if (HandleCleanerAdjustments(lib, *tracker, choice.cleaner, "x")) return;
    tracker->ProgressOneStage();
    if (HandleCleanerAdjustments(lib, *tracker, choice.cleaner, "y")) return;
  }
}

// Shows one axis page until the user leaves it: each pass shows the offset, moves the head there
// and waits for a press. Both ways out store the offset first; true means "finish", false means go
// to the other axis. A missing position or an unknown button id fails the run.
bool CleanerSetup::HandleCleanerAdjustments(Library* lib, ServiceUiTracker& tracker, std::uint32_t index,
                                            const std::string& axis) {
  gcode_handling::ActionsLib* plain = lib->Lib();
  const auto locale = run_.Locale();
  const auto& text = locale->Services.CleanerPosition;
  const bool on_x = axis == "x";
  const Button finish{text.FinishButtonLabel, false, kFinish};
  const Button other{on_x ? text.AdjustYButtonLabel : text.BackToXButtonLabel, false, kContinue};

  const hwdata::Cleaner& cleaner = SetupCleaner(plain->Printer, index);
  const int tool = SetupTool(plain->Printer, cleaner);
  // Read anew on each entry, so a page the user comes back to starts from the offset stored when
  // they left it.
  const auto at = gcode_handling::GetCleanerAbsPositionForTool(plain->Storage, plain->Printer, tool);
  if (!at) throw common::Panic(common::Sprintf("no cleaner for nozzle %d", tool));
  // The configured position without the offset. What is shown and stored is the difference to it:
  // base 200 and y 200.3 make an offset of 0.3.
  const geometry::Point2D base = cleaner.Position;
  double x = at->X;
  double y = at->Y;
  const std::string letter = on_x ? "X" : "Y";

  for (;;) {
    double adjust = 0;
    if (on_x) {
      // A stored offset beyond the bound (an import, an older release) is shown and
      // stored bounded.
      adjust = std::clamp(x - base.X, -kMaxXAdjust, kMaxXAdjust);
      // The bounded value goes back into x too, so that the move and the stored offset match the
      // page. A step past the bound therefore leaves the head where it was.
      x = base.X + adjust;
    } else {
      // Only X is bounded here; Y is shown as it stands.
      adjust = y - base.Y;
    }
    Layout page = fixed_layouts::Make(LayoutDistanceEditor, text.ServiceName,
                                      utils::FillText(text.AdjustAxisTitle, letter),
                                      utils::FillText(text.AdjustAxisDescription, letter));
    page.widget_data = common::Json{{"title", utils::FillText(text.AxisCoordinateTitle, letter)},
                                    {"current_adjust", adjust},
                                    {"slot", on_x ? 0 : 1}};
    // The first two buttons swap places between the pages: "finish" comes first on X and second on
    // Y. The step buttons follow in both cases.
    std::vector<Button> buttons;
    if (on_x) {
      buttons = {finish, other};
    } else {
      buttons = {other, finish};
    }
    buttons.push_back(Button{"-0.1", false, "-0.1"});
    buttons.push_back(Button{"+0.1", false, "0.1"});
    tracker.SetFullForm(std::move(page), std::move(buttons));
    // Both axes are sent each time, though only one changes on a page: the first move must bring
    // the head to the cleaner from wherever homing and the tool change left it.
    gcode_handling::AxisValues to;
    to.emplace_back('X', x);
    to.emplace_back('Y', y);
    to.emplace_back('F', plain->Printer.ServicesFeedrate);
    (void)plain->TravelTo(std::move(to))();

    const Button pressed = tracker.WaitUserPressButton();
    if (pressed.id == kFinish || pressed.id == kContinue) {
      // The store takes both offsets at once, so the other axis is read back and saved unchanged:
      // with (0.2, -0.1) stored, leaving the X page at 0.4 saves (0.4, -0.1).
      const auto [sx, sy] = plain->Storage->GetCleanerXYOffset(static_cast<int>(index));
      const auto stored = on_x ? plain->Storage->SaveCleanerXYOffset(static_cast<int>(index), x - base.X, sy)
                               : plain->Storage->SaveCleanerXYOffset(static_cast<int>(index), sx, y - base.Y);
      if (!stored) SERVER_LOGF("cannot store the offset of cleaner %d: %v", index, stored.error());
      return pressed.id == kFinish;
    }
    // Only the two step buttons are left, so an id that is no number fails the run. These pages
    // offer no "cancel".
    const auto step = Step(pressed.id);
    if (!step) throw common::Panic("Invalid id: " + pressed.id);
    (on_x ? x : y) += *step;
  }
}

// ---- CleanerPositionCheck ---------------------------------------------------------------

void CleanerPositionCheck::Start(Library* lib) {
  if (utils::IsRunningDuringPause()) return;
  Perform(lib);
}

// "Cancel" is enabled because the homing and the moves that follow can be stopped; "finish" waits
// for showComplete.
void CleanerPositionCheck::showChecking(ServiceUiTracker& tracker) {
  const auto locale = run_.Locale();
  const auto& text = locale->Services.CleanerPositionCheck;
  const auto& labels = locale->Services.Common;
  tracker.SetFullForm(Page(text.ServiceName, text.Checking),
                      {{labels.CancelButtonLabel, false, kCancel}, {labels.FinishButtonLabel, true, kFinish}});
}

void CleanerPositionCheck::showComplete(ServiceUiTracker& tracker) {
  const auto locale = run_.Locale();
  const auto& text = locale->Services.CleanerPositionCheck;
  const auto& labels = locale->Services.Common;
  // The nozzle stands over the cleaner: the page only tells so, and waits for "finish".
  tracker.SetReportForm(Page(text.ServiceName, text.Complete),
                        {{labels.CancelButtonLabel, true, kCancel}, {labels.FinishButtonLabel, false, kFinish}});
}

void CleanerPositionCheck::Perform(Library* lib) {
  gcode_handling::ActionsLib* plain = lib->Lib();
  auto tracker = run_.Begin();
  tracker->SetStagesAmount(3);
  tracker->SetStage(1);
  const auto locale = run_.Locale();
  const commands::CleanerChoice choice =
      commands::SelectCleaners(locale->Services.CleanerPositionCheck.SelectCleanerTitle, *tracker, plain->Printer);
  if (choice.cancelled) return;
  // Tool and position are both settled before the end steps are armed, so a cleaner without them
  // ends the run with the head unmoved.
  const auto tool = CheckedTool(plain->Printer, choice.cleaner);
  if (!tool) {
    SERVER_LOGF("cleaner %d has no linked nozzle", choice.cleaner);
    return;
  }
  const auto at = AbsolutePosition(lib, *tool);
  if (!at) {
    SERVER_LOGF("no cleaner position for nozzle %d", *tool);
    return;
  }
  // From here on the head may move, so every way out has to park it.
  commands::EndSteps end("cleaner procedure", {ParkXY(lib)});
  tracker->ProgressOneStage();
  showChecking(*tracker);
  auto homing = commands::OptionalHoming(lib, {true, true});
  if (!homing) {
    SERVER_LOGF("cleaner position check homing failed: %s", homing.error().Message());
    return;
  }
  // Homing and travel form one set, so a single cancel check covers both.
  Append(*homing, ToTheCleaner(lib, *tool, *at));
  if (Stopped(lib, *tracker, std::move(*homing))) return;
  tracker->ProgressOneStage();
  showComplete(*tracker);
  // Any other press is dropped, such as a late "cancel" from the checking page.
  while (tracker->WaitUserPressButton().id != kFinish) {
  }
}

// ---- CleanerFeedTest --------------------------------------------------------------------

void CleanerFeedTest::Start(Library* lib) {
  if (utils::IsRunningDuringPause()) return;
  Perform(lib);
}

// Shown before the first heating and again before each retry; "cancel" is enabled both times.
void CleanerFeedTest::showPreparing(ServiceUiTracker& tracker) {
  const auto locale = run_.Locale();
  const auto& labels = locale->Services.Common;
  tracker.SetFullForm(Page(locale->Services.CleanerFeedTest.ServiceName, locale->Services.CleanerFeedTest.Preparing),
                      {{labels.CancelButtonLabel, false, kCancel}, {labels.ContinueButtonLabel, true, kContinue}});
}

void CleanerFeedTest::showFeeding(ServiceUiTracker& tracker) {
  const auto locale = run_.Locale();
  const auto& labels = locale->Services.Common;
  tracker.SetFullForm(Page(locale->Services.CleanerFeedTest.ServiceName, locale->Services.CleanerFeedTest.Feeding),
                      {{labels.CancelButtonLabel, false, kCancel}, {labels.ContinueButtonLabel, true, kContinue}});
}

// No "cancel" here: the user either feeds again, under the id "continue", or finishes.
void CleanerFeedTest::showComplete(ServiceUiTracker& tracker) {
  const auto locale = run_.Locale();
  const auto& text = locale->Services.CleanerFeedTest;
  tracker.SetFullForm(Page(text.ServiceName, text.Complete), {{text.RetryButtonLabel, false, kContinue},
                                                              {locale->Services.Common.FinishButtonLabel, false, kFinish}});
}

void CleanerFeedTest::Perform(Library* lib) {
  gcode_handling::ActionsLib* plain = lib->Lib();
  auto tracker = run_.Begin();
  tracker->SetStagesAmount(4);
  tracker->SetStage(1);
  const auto locale = run_.Locale();
  const commands::CleanerChoice choice =
      commands::SelectCleaners(locale->Services.CleanerFeedTest.SelectCleanerTitle, *tracker, plain->Printer);
  if (choice.cancelled) return;
  const auto tool = CheckedTool(plain->Printer, choice.cleaner);
  if (!tool) {
    SERVER_LOGF("cleaner %d has no linked nozzle", choice.cleaner);
    return;
  }
  // The head parks before the nozzles go off, so it does not rest over the cleaner.
  commands::EndSteps end("cleaner procedure", {ParkXY(lib), [lib, t = *tool] { commands::CancelHeatup({t}, lib); }});
  tracker->ProgressOneStage();
  showPreparing(*tracker);

  // The end steps are already armed, so a missing profile still parks the head and cancels the
  // tool's heating.
  const auto profile = lib->MaterialProfiles().GetToolProfile(static_cast<std::uint8_t>(*tool));
  if (!profile) {
    SERVER_LOGF("error getting profile for nozzle %d: %s", *tool, profile.error().Message());
    return;
  }
  // Holds the chosen tool alone, so every other tool counts as unused in the next call.
  const commands::ProfileMap profiles = {{*tool, *profile}};
  commands::ClearTargetFromUnusedTools(profiles, lib);
  // The last argument of the heating call is true only if another tool is current. A retry passes
  // false, since the tool change has been done by then.
  const bool current = plain->Storage->GetCurrentTool() == static_cast<std::int64_t>(*tool);
  if (commands::HeatUpFromProfiles(profiles, 0, *tracker, lib, false, !current)) return;
  auto homing = commands::OptionalHoming(lib, {true, true});
  if (!homing) {
    SERVER_LOGF("cleaner feed test homing failed: %s", homing.error().Message());
    return;
  }
  // Looked up after the heating; without a position the run ends here, before the homing actions
  // are run.
  const auto at = AbsolutePosition(lib, *tool);
  if (!at) {
    SERVER_LOGF("no cleaner position for nozzle %d", *tool);
    return;
  }
  Append(*homing, ToTheCleaner(lib, *tool, *at));
  if (Stopped(lib, *tracker, std::move(*homing))) return;

  // Each round feeds once, and a retry returns to stage 3 without homing or travelling again.
  for (;;) {
    tracker->SetStage(3);
    showFeeding(*tracker);
    // The extruder position is reset in every round, so a retry starts from the same state as the
    // first feed.
    gcode_handling::ActionsSet feed = {plain->ResetE()};
    Append(feed, commands::FormContinuousExtrusionActions(kFeedLength, kFeedSpeed, lib));
    if (Stopped(lib, *tracker, std::move(feed))) return;
    tracker->ProgressOneStage();
    // Done before the user is asked, as the page may stay open for long; this is why a retry has
    // to heat up again.
    commands::RestorePreheat(lib);
    // The feeding page's "cancel" stays enabled while the preheat comes back, and the
    // page after it has none.
    if (tracker->TakeCancelPress()) return;
    showComplete(*tracker);
    // Every id other than "finish" means a retry.
    if (tracker->WaitUserPressButton().id == kFinish) return;
    // The nozzle is still over the cleaner: only its heat needs to come back.
    showPreparing(*tracker);
    // A cancel during this heating ends the run; otherwise the loop feeds again.
    if (commands::HeatUpFromProfiles(profiles, 0, *tracker, lib, false, false)) return;
  }
}

}  // namespace varnod::modules::services::cleaner
