#include "server/modules/services/module/procedures/calibration/bed_levelling/bed_levelling.h"

#include <exception>
#include <functional>
#include <utility>
#include <vector>

#include "common/format.h"
#include "server/core/modframe/log.h"
#include "server/core/requests/request_error.h"
#include "server/modules/gcode_player/gcode_handling/parsers/gcode_parser/commands/commands.h"
#include "server/modules/gcode_player/gcode_handling/utils/gcode.h"
#include "server/modules/services/module/helpers/commands/commands.h"
#include "server/modules/services/module/procedures/calibration/common/calibration.h"
#include "server/modules/services/module/procedures/calibration/common/heat_restore.h"

namespace varnod::modules::services::bed_levelling {
namespace {

using calibration::kCancel;
using calibration::kContinue;
using calibration::kFinish;
using gcode_handling::ActionsSet;

// What a run needs of the materials: tool 0 with its profile, and the bed temperature.
struct Heat {
  commands::ProfileMap profiles;
  double bed = 0;
};

Heat ReadHeat(Library* lib) {
  const auto profile = lib->MaterialProfiles().GetToolProfile(0);
  if (!profile) throw common::Panic("error getting profile: " + profile.error().Message());
  const auto bed = lib->GetMrdqTableTempForAllTools();
  if (!bed) throw common::Panic("error getting bed temperature: " + bed.error().Message());
  return {{{0, *profile}}, static_cast<double>(*bed)};
}

// The homing of the axes not yet homed; a printer that cannot say fails the run.
ActionsSet HomingOf(Library* lib) {
  auto homing = commands::OptionalHoming(lib, {true, true, true});
  if (!homing) throw common::Panic("[ULMS] " + homing.error().Message());
  return std::move(*homing);
}

// The motion host's own reason for a refusal, else the error's text.
std::string Reason(const common::Error& e) {
  if (const auto* re = e.As<requests::RequestErrorDetail>(); re != nullptr && !re->value.Message.empty()) {
    return re->value.Message;
  }
  return e.Message();
}

// The pages of one run: the procedure's title, no widget data, two buttons.
class Pages {
 public:
  Pages(ServiceUiTracker& tracker, const localization::Localization& loc)
      : tracker_(tracker), text_(loc.Services.BedLeveling), labels_(loc.Services.Common) {}

  void Show(const std::string& subtitle, const std::string& description, bool cancel_disabled,
            bool continue_disabled) {
    tracker_.SetFullForm(Make(subtitle, description), {{labels_.CancelButtonLabel, cancel_disabled, kCancel},
                                                         {labels_.ContinueButtonLabel, continue_disabled, kContinue}});
  }
  void Show(const localization::HintOrExplanation& page, bool cancel_disabled, bool continue_disabled) {
    Show(page.Title, page.Description, cancel_disabled, continue_disabled);
  }
  void Start() {
    tracker_.SetFullForm(Make(text_.StartPrompt.SubTitle, text_.StartPrompt.Description),
                         {{labels_.CancelButtonLabel, false, kCancel}, {text_.StartButtonLabel, false, kContinue}});
  }
  // A closing page: "Repeat" (the id "continue") or "Finish".
  void Closing(const std::string& subtitle, const std::string& description) {
    tracker_.SetFullForm(Make(subtitle, description),
                         {{text_.RepeatButtonLabel, false, kContinue}, {text_.FinishButtonLabel, false, kFinish}});
  }
  void Preparing() { Show(text_.Preparing, false, true); }
  // The buttons of a page while the printer works.
  void Busy() {
    tracker_.SetButtons({{labels_.CancelButtonLabel, true, kCancel}, {labels_.ContinueButtonLabel, true, kContinue}});
  }
  // The measuring page of one probe point, its buttons kept.
  void Probing(int point) {
    tracker_.SetLayout(Make(common::Sprintf(kProbingPoint, point), text_.Measuring.Description));
  }
  // True when the user pressed "cancel".
  bool Cancelled() { return tracker_.WaitUserPressButton().id == kCancel; }

  const localization::BedLevelingLocalization& text() const { return text_; }

 private:
  Layout Make(const std::string& subtitle, const std::string& description) const {
    return fixed_layouts::Make(LayoutTemperature, text_.ServiceName, subtitle, description);
  }

  ServiceUiTracker& tracker_;
  const localization::BedLevelingLocalization& text_;
  const localization::Common& labels_;
};

// The language's failure text with the reason: in place of its "%s", or on a line of its
// own after a text that has none, so the reason is shown either way.
std::string FailureText(const std::string& text, const std::string& reason) {
  if (text.find("%s") != std::string::npos) return common::Sprintf(text, reason);
  return text + "\n" + reason;
}

}  // namespace

std::shared_ptr<IService> NewBedLeveling(const hwdata::Printer& printer) {
  if (printer.ZAxisSteppersAmount <= 1) return std::make_shared<AutomaticBedLevelingX1>();
  return std::make_shared<AutomaticBedLevelingX4>();
}

// ---- one Z motor: the three fixators ------------------------------------------------------

void AutomaticBedLevelingX1::Start(Library* lib) {
  calibration::RunStart(run_, lib, {.print_check = true, .park = true}, [&] {
    try {
      Perform(lib);
    } catch (...) {
      // A failed run is parked as well, after its nozzles went off.
      try {
        commands::ServiceToolheadParking(lib);
      } catch (const common::Panic& p) {
        SERVER_LOGF("[LEVELING] parking failed: %s", p.text());
      }
      throw;
    }
  });
}

void AutomaticBedLevelingX1::Perform(Library* lib) {
  gcode_handling::ActionsLib* plain = lib->Lib();
  // The heaters and the fan go back as they were however the run ends.
  calibration::HeatRestore restore(lib, "[LEVELING]");
  auto tracker = run_.Begin();
  const auto locale = run_.Locale();
  Pages pages(*tracker, *locale);
  const auto& text = pages.text();
  tracker->SetStagesAmount(5);
  tracker->SetStage(0);

  pages.Start();
  if (pages.Cancelled()) return;
  tracker->SetStage(1);
  pages.Preparing();
  const Heat heat = ReadHeat(lib);
  commands::ClearTargetFromUnusedTools(heat.profiles, lib);
  if (commands::HeatUpFromProfiles(heat.profiles, heat.bed, *tracker, lib, false, false)) return;

  pages.Busy();
  ActionsSet start = HomingOf(lib);
  start.push_back(plain->TravelTo({{'Z', kSafeZ}, {'F', kZFeedrate}}));
  start.push_back(plain->AwaitMoveFinish());
  if (calibration::PlayOrFail(lib, *tracker, std::move(start))) return;

  const double feed = plain->Printer.ServicesFeedrate;
  const double dive = DiveDownLength;
  auto xy = [&](int point) {
    return plain->TravelTo({{'X', kFixingPoints[point][0]}, {'Y', kFixingPoints[point][1]}, {'F', feed}});
  };
  for (;;) {
    tracker->SetStage(2);
    pages.Show(text.LoosenFixators, false, false);
    if (pages.Cancelled()) return;

    // The first point: Z homed anew, so each cycle presses the bed from a known height.
    pages.Show(text.FixatingFirstPoint, true, true);
    ActionsSet first = gcode_handling::commands::GenericHoming(gcode_handling::CommandToGcode("G28 Z S"), plain);
    first.insert(first.end(), {xy(0), plain->TravelTo({{'Z', dive}, {'F', kZFeedrate}}), plain->AwaitMoveFinish()});
    if (calibration::PlayOrFail(lib, *tracker, std::move(first))) return;
    tracker->SetStage(3);
    pages.Show(text.TightenCenterFixator, false, false);
    if (pages.Cancelled()) return;

    pages.Show(text.FixatingSecondPoint, true, true);
    if (calibration::PlayOrFail(lib, *tracker,
                                {plain->TravelTo({{'Z', kSafeZ}}), xy(1), plain->TravelTo({{'Z', dive}})})) {
      return;
    }
    tracker->SetStage(4);
    pages.Show(text.TightenLeftFixator, false, false);
    if (pages.Cancelled()) return;

    pages.Show(text.FixatingThirdPoint, true, true);
    if (calibration::PlayOrFail(lib, *tracker,
                {plain->TravelTo({{'Z', kSafeZ}, {'F', kZFeedrate}}), xy(2),
                 plain->TravelTo({{'Z', dive}, {'F', kZFeedrate}})})) {
      return;
    }
    tracker->SetStage(5);
    // The preheat comes back before the page, so the page's answer never waits for it.
    commands::RestorePreheat(lib);
    pages.Closing(text.TightenRightFixator.Title, text.TightenRightFixator.Description);

    const Button answer = tracker->WaitUserPressButton();
    // The nozzle leaves the bed whatever comes next.
    (void)plain->TravelTo({{'Z', kSafeZ}, {'F', kZFeedrate}})();
    if (answer.id != kContinue) return;
    pages.Preparing();
    if (commands::HeatUpFromProfiles(heat.profiles, heat.bed, *tracker, lib, false, false)) return;
  }
}

// ---- several Z motors: the Z-tilt passes --------------------------------------------------

void AutomaticBedLevelingX4::Start(Library* lib) {
  calibration::RunStart(run_, lib, {.print_check = true}, [&] { Perform(lib); });
}

void AutomaticBedLevelingX4::Perform(Library* lib) {
  gcode_handling::ActionsLib* plain = lib->Lib();
  auto tracker = run_.Begin();
  const auto locale = run_.Locale();
  Pages pages(*tracker, *locale);
  const auto& text = pages.text();
  tracker->SetStagesAmount(3);
  tracker->SetStage(0);
  // The heaters and the fan go back as they were however the run ends; the head parks
  // before that, so it does not rest over the bed.
  calibration::HeatRestore restore(lib, "[LEVELING]");
  commands::EndSteps park("[LEVELING]", {[lib] { commands::ServiceToolheadParking(lib); }});

  pages.Start();
  if (pages.Cancelled()) return;
  tracker->ProgressOneStage();
  pages.Preparing();
  const Heat heat = ReadHeat(lib);
  if (commands::HeatUpFromProfiles(heat.profiles, heat.bed, *tracker, lib, true, true)) return;
  calibration::PlayOrFail(lib, plain->ToolChange(0, nullptr), "tool change: ");
  commands::ClearTargetFromUnusedTools(heat.profiles, lib);

  pages.Busy();
  if (calibration::PlayOrFail(lib, *tracker, HomingOf(lib))) return;

  for (;;) {
    pages.Show(text.Measuring, true, true);
    tracker->SetStage(2);
    double spread = 0;
    gcode_handling::GCode pass{"G28", gcode_handling::GCodeParams{}, {}};
    pass.Params->Set("_cur_attempt", "0");
    gcode_handling::commands::ZTiltAdjustCallbacks callbacks;
    callbacks.OnProbe = [&pages](int point) { pages.Probing(point); };
    callbacks.OnMeasured = [&spread](double measured) { spread = measured; };
    callbacks.SkipFinalize = true;
    ActionsSet passes = gcode_handling::commands::ZTiltAdjustWithCallbacks(pass, plain, callbacks);
    // The later passes come in ahead of this mark, so it is reached only at the very end.
    bool measured = false;
    passes.push_back([&measured] {
      measured = true;
      return common::Ok();
    });
    const commands::ExecResult r = commands::ExecOrCancel(lib, *tracker, std::move(passes));
    if (plain->GCodePlayerControls) plain->GCodePlayerControls->ClearState();
    // A failed pass ends the run on its failure page, whether or not "cancel" was
    // pressed while it ran.
    if (r.cancelled && !r.error) return;
    tracker->ProgressOneStage();
    commands::RestorePreheat(lib);

    if (r.error) {
      SERVER_LOGF("[LEVELING] z tilt failed: %s", r.error->Message());
      pages.Closing(text.FailureTitle, FailureText(text.FailureMessage, Reason(*r.error)));
    } else if (!measured) {
      // A press other than "cancel" stops the list as well; what was measured until then
      // says nothing about the bed.
      SERVER_LOGF("[LEVELING] z tilt interrupted by a press");
      pages.Closing(text.FailureTitle, FailureText(text.FailureMessage, kInterrupted));
    } else if (spread > kMaxSpread) {
      // The routine gives up quietly after its last pass; the bed is not level, and the
      // page must not say it is.
      SERVER_LOGF("[LEVELING] z tilt left a spread of %v mm", spread);
      pages.Closing(text.FailureTitle, FailureText(text.FailureMessage, common::Sprintf(kSpreadNotReached, spread)));
    } else {
      pages.Closing(text.SuccessTitle, common::Sprintf(kMeasuredSpread, text.SuccessMessage, spread));
    }

    if (tracker->WaitUserPressButton().id != kContinue) return;
    pages.Preparing();
    if (commands::HeatUpFromProfiles(heat.profiles, heat.bed, *tracker, lib, true, false)) return;
  }
}

}  // namespace varnod::modules::services::bed_levelling
