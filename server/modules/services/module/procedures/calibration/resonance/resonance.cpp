/*
 * Runs the resonance calibration: it prints a test template, asks at which height the user sees
 * the mark on the X and Y sides, turns each height into a frequency and stores and sends the
 * result as the input shaper. Start() builds a Run that borrows the tracker, texts, storage paths
 * and template, and perform() then walks through stages 0 to 5, returning early on a cancel or an
 * error. The G-code queue is released just before the print starts and must be taken back before a
 * shaper command is sent. Print settings switched off for the template travel in a
 * DisabledSettings, which is restored on the failure paths as well as after the print.
 */
#include "server/modules/services/module/procedures/calibration/resonance/resonance.h"

#include <cctype>
#include <chrono>
#include <cmath>
#include <functional>
#include <initializer_list>
#include <thread>

#include "common/format.h"
#include "server/core/modframe/log.h"
#include "server/modules/fs_rw/models/models.h"
#include "server/modules/gcode_player/api_client/gcode_player_client.h"
#include "server/modules/services/module/helpers/utils/utils.h"
#include "server/modules/services/module/procedures/calibration/common/calibration.h"
#include "server/modules/services/module/procedures/calibration/common/heat_restore.h"
#include "server/modules/services/module/procedures/calibration/common/template_file.h"
#include "server/modules/services/module/procedures/calibration/resonance/resonance_template.h"
#include "server/modules/services/module/procedures/calibration/template_settings/template_settings.h"

namespace varnod::modules::services::calibration::resonance {
namespace {

// PollUserInput() comes back empty when there is no press, so this pause keeps the measuring loop
// from spinning.
constexpr std::chrono::milliseconds kMeasurePollPeriod{20};

using utils::FillText;

// The cast to unsigned char matters because toupper() is undefined for negative char values. Only
// the confirmation text uses the result; the shaper command sends the name as it is.
std::string Upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// Owns nothing: what Start() passes in must outlive perform(). The braces in Start() fill the
// members in declaration order, and text and common are initialised from locale, so they have to
// stay below it.
struct Run {
  Library* lib;
  ServiceUiTracker& tracker;
  const localization::Localization& locale;
  const env::StorageEnv& storage;
  const std::string& job;
  const localization::ResonanceCompensation& text = locale.Services.ResonanceCompensation;
  const localization::Common& common = locale.Services.Common;

  storage::Storage& store() { return *lib->Lib()->Storage; }
  zelto_gcode_queue::GCodeQueue& queue() { return *lib->Lib()->GCodeQueue; }

  // True when the user pressed "cancel".
  bool showPrompt(const std::string& subtitle, const std::string& description, const std::string& label) {
    tracker.SetFullForm(fixed_layouts::Make(LayoutTemperature, text.ServiceName, subtitle, description),
                        {{common.CancelButtonLabel, false, kCancel}, {label, false, kContinue}});
    // Blocks until a press. Any id other than kCancel counts as consent.
    return tracker.WaitUserPressButton().id == kCancel;
  }

  // Blocks until the notice is answered, whichever button it was, so anything that must not wait
  // for the user has to be put back before the call.
  void showError(const std::string& description) {
    tracker.SetFullForm(fixed_layouts::Make(LayoutNotify, text.ErrorNotifyTitle, "", description),
                        {{text.NotifyButtonLabel, false, "0"}});
    (void)tracker.WaitUserPressButton();
  }

  // Writes and starts the test print; the options it switched off, the speed mode last.
  common::Result<template_settings::DisabledSettings> printResonanceTemplate(TemplatePlayer& player,
                                                                             std::size_t tools,
                                                                             const std::string& job) {
    // Written before any setting is touched, so a failure here leaves nothing to restore.
    const auto path = writeTemplateFile(storage.TempPath, kTemplateFileName, job);
    if (!path) return common::Fail(path.error());
    auto disabled = template_settings::disablePrintSettings(store(), storage.PersistantPath, tools, true, true);
    if (!disabled) return common::Fail(disabled.error());
    // From here on a failure has to undo the settings: restore() is given the cause, and the error
    // it returns is the one reported.
    if (auto st = forceFastSpeedMode(store(), *disabled); !st) return common::Fail(disabled->restore(st.error()).error());
    // Released last before the start. This method does not take the queue back on failure;
    // perform() does that for every error returned here.
    if (auto st = queue().ReleaseOwnership(); !st) {
      return common::Fail(disabled->restore(common::Errorf("release gcode queue: %w", st.error())).error());
    }
    if (auto st = StartTemplatePrint(player, TemplateStart{*path, false, true}); !st) {
      return common::Fail(disabled->restore(common::Errorf("start the template print: %w", st.error())).error());
    }
    // The caller now has to call restore() once the print has ended.
    return disabled;
  }

  // The stored shaper as the motion host should run it: the stored kind with both
  // stored frequencies, or shaping off when no kind (or 0) is stored.
  common::Status sendStoredShaper() {
    // Reads the store instead of taking arguments, so the same call puts the old shaper back after
    // the print and applies the new one after confirmation. A frequency that cannot be read is
    // sent as 0.
    const auto kind = store().GetInputShaperType();
    if (!kind || kind->value == 0) return queue().SendLine("SET_INPUT_SHAPER SHAPER_FREQ_X=0 SHAPER_FREQ_Y=0");
    const double fx = store().GetInputShaperFreqX().value_or(0);
    const double fy = store().GetInputShaperFreqY().value_or(0);
    const std::string_view name = ShaperName(kind->value);
    return queue().SendLine(common::Sprintf("SET_INPUT_SHAPER SHAPER_FREQ_X=%f SHAPER_FREQ_Y=%f SHAPER_TYPE_X=%s "
                                            "SHAPER_TYPE_Y=%s",
                                            fx, fy, name, name));
  }

  // The accepted height, or nothing when the user cancelled.
  std::optional<double> measureAxis(const std::string& axis, const std::string& field, const std::string& image,
                                    const std::vector<double>& heights, double start) {
    // Needs a non-empty list in ascending order, since its ends serve as the allowed range.
    const double min = heights.front();
    const double max = heights.back();
    double v = start;
    // Each pass draws the page afresh with the current v; the inner loop then polls until a press
    // calls for a redraw or ends the step.
    for (;;) {
      Layout page = fixed_layouts::Make(LayoutMeasurement, text.ServiceName, FillText(text.MeasureAxisTitle, axis), "");
      page.widget_data = common::Json{
          {"image", image},
          {"title", text.HeightLabel},
          {"current_adjust", v},
          {"slot", 0},
          {"unit", text.HeightUnit},
          {"field_id", field},
          {"instruction",
           {{"title", text.InstructionTitle}, {"subtitle", text.ServiceName}, {"description", text.InstructionDescription}}}};
      tracker.SetFullForm(std::move(page), {{common.CancelButtonLabel, false, kCancel},
                                            {common.ContinueButtonLabel, false, kContinue},
                                            {text.InputButtonLabel, false, kInputButton},
                                            {text.InstructionButtonLabel, false, kInstructionButton}});
      for (bool shown = false; !shown;) {
        const auto pressed = tracker.PollUserInput();
        if (!pressed) {
          std::this_thread::sleep_for(kMeasurePollPeriod);
          continue;
        }
        if (pressed->id == kCancel) return std::nullopt;
        // Without any entry this is still the start height, so pressing continue at once accepts
        // the default.
        if (pressed->id == kContinue) return v;
        // Presses that do not parse as a height for this field are skipped and the page stays as
        // it is.
        const auto h = parseResonanceHeightInteraction(pressed->id, field);
        if (!h) continue;
        // Both ends are allowed: with heights from 5 to 60, an entry of 60 is taken, while 60.5
        // shows the error and v keeps its earlier value.
        if (*h < min || *h > max) {
          showError(FillText(text.ErrorHeightRange, min, max));
        } else {
          v = *h;
        }
        // Set after a refused entry too, because the error notice has replaced the measuring page.
        shown = true;
      }
    }
  }

  // True once the result is stored and sent.
  bool confirmAndApply(std::uint8_t kind, double fx, double fy) {
    const std::string_view name = ShaperName(kind);
    const std::string description =
        text.Completion.Description + "\n\n" + text.ValueLabel +
        common::Sprintf("X=%.1f %s, Y=%.1f %s", fx, text.FrequencyUnit, fy, text.FrequencyUnit) + "\n" +
        text.TypeLabel + Upper(name);
    if (showPrompt(text.Completion.Title, description, common.FinishButtonLabel)) return false;
    // Rounds to the one decimal shown on the page: 41.27 becomes 412.7, then 413, then 41.3.
    const double rx = std::round(10 * fx) / 10;
    const double ry = std::round(10 * fy) / 10;
    // The first refused store ends the step; what was stored before stays.
    for (const auto& store_one : std::initializer_list<std::function<common::Status()>>{
             [&] { return store().SetInputShaperFreqX(rx); }, [&] { return store().SetInputShaperFreqY(ry); },
             [&] { return store().SetInputShaperType(storage::InputShaperType{kind}); }}) {
      // The stores are wrapped in functions so that each runs only after the one before succeeded.
      // The kind comes last, so a refused frequency leaves the old kind in place.
      if (auto stored = store_one(); !stored) {
        showError(FillText(text.ErrorApply, stored.error().Message()));
        return false;
      }
    }
    SERVER_LOGF("[resonance] apply shaper %s with X=%.1f Hz and Y=%.1f Hz", name, rx, ry);
    if (auto sent = sendStoredShaper(); !sent) {
      showError(FillText(text.ErrorApply, sent.error().Message()));
      return false;
    }
    return true;
  }

  void perform() {
    tracker.SetStagesAmount(6);
    tracker.SetStage(0);
    if (showPrompt(text.StartPrompt.Title, text.StartPrompt.Description, common.StartButtonLabel)) return;

    tracker.SetStage(1);
    const std::uint32_t tool = printingToolID(lib);
    if (template_settings::selectPrintProfilesForTools(tracker, text.ProfilesPrompt.Title, "", text.ProfilesPrompt.Description,
                                    common.ContinueButtonLabel, {tool})) {
      return;
    }
    // Checked after the profile page, because the choice made there can change the temperatures,
    // and before anything is written or heated.
    if (RefusedTemplateTemperatures(lib, tracker, {tool}, text.ServiceName, common.FinishButtonLabel)) return;

    const std::uint8_t kind = ShaperKindForPrinterType(lib->Lib()->Printer.Type);
    // Prepared this early so that an unusable template ends the run before settings, queue or
    // heaters are involved. The heights returned here are also what the measurements are matched
    // against later.
    auto prepared = prepareResonanceTemplate(job, kind);
    if (!prepared) {
      showError(FillText(text.ErrorTemplate, prepared.error().Message()));
      return;
    }

    tracker.SetStage(2);
    PlayerClient player(gcode_player::CreateGCodePlayerApiClient());
    // What the test print heats and blows goes back as it was before any page that
    // follows it: a print that failed leaves the part-cooling fan running.
    HeatRestore heat(lib, "[resonance]");
    // Declared outside the block because the outcome is needed after the print form has been
    // destroyed.
    TemplatePrintEnd end;
    {
      TemplatePrintForm form(tracker, locale,
                             fixed_layouts::Make(LayoutTemperature, text.ServiceName, text.Printing.Title,
                                                 text.Printing.Description),
                             player, true, store());
      auto disabled = printResonanceTemplate(player, lib->Lib()->Printer.GetAllTools().size(), prepared->job);
      if (!disabled) {
        // The failure may have come before or after the queue was released, so it is taken back in
        // either case, and the heat is restored before the notice waits for the user.
        utils::TakeQueueBackErrorless(queue());
        heat.Restore();
        showError(FillText(text.ErrorPrintFailed, disabled.error().Message()));
        return;
      }
      end = AwaitTemplatePrintEnd(player, form);
      // There is no earlier error to pass on here; a failed restore is only logged and the run
      // continues.
      if (auto st = disabled->restore(std::nullopt); !st) {
        SERVER_LOGF("[resonance] cannot restore print settings: %v", st.error());
      }
    }
    // Without the queue the shaper cannot be sent, so the run ends here even if the print itself
    // went well.
    if (auto st = utils::TakeQueueBack(queue()); !st) {
      heat.Restore();
      showError(FillText(text.ErrorQueue, st.error().Message()));
      return;
    }
    // Comes before the outcome is examined, so cancelled and failed prints also get the stored
    // shaper back.
    if (auto st = sendStoredShaper(); !st) SERVER_LOGF("[resonance] cannot restore the shaper: %v", st.error());
    heat.Restore();
    // A print cancelled on the print screen is the user's cancel as much as one on the
    // form: the run ends as quietly, with nothing to measure.
    if (end.cancelled || end.cancelled_elsewhere) return;
    if (!end.failure.empty()) {
      showError(FillText(text.ErrorPrintFailed, end.failure));
      return;
    }

    // Used only to choose the start heights; a missing frequency counts as 0.
    const double fx = store().GetInputShaperFreqX().value_or(0);
    const double fy = store().GetInputShaperFreqY().value_or(0);
    const std::vector<double>& heights = prepared->heights;
    tracker.SetStage(3);
    const auto hx = measureAxis("X", kFieldX, fs_rw::EncodeBase64(InstructionPictureX()), heights,
                                resonanceDefaultHeight(fx, heights));
    if (!hx) return;
    tracker.SetStage(4);
    const auto hy = measureAxis("Y", kFieldY, fs_rw::EncodeBase64(InstructionPictureY()), heights,
                                resonanceDefaultHeight(fy, heights));
    if (!hy) return;

    // The frequency follows from the layer's position in the list, not from the raw height, so two
    // entries nearest to the same layer give the same result.
    const double rx = LayerFrequency(NearestLayer(*hx, heights), heights.size());
    const double ry = LayerFrequency(NearestLayer(*hy, heights), heights.size());
    tracker.SetStage(5);
    // A cancel or a refused store leaves the run at stage 5 without marking it complete.
    if (confirmAndApply(kind, rx, ry)) tracker.SetComplete();
  }
};

}  // namespace

common::Status forceFastSpeedMode(storage::Storage& store, template_settings::DisabledSettings& disabled) {
  constexpr storage::SpeedMode kFast{2};
  // Stands in when no mode has been stored yet, and is then the value put back afterwards. Any
  // other read error stops the print from starting.
  storage::SpeedMode old{1};
  if (auto mode = store.GetSpeedModeState(); mode) {
    old = *mode;
  } else if (!mode.error().Is(storage::kKeyNotFound)) {
    return common::Fail(common::Errorf("read the speed mode: %w", mode.error()));
  }
  // Nothing is listed in this case, so the later restore has no speed mode to put back.
  if (old == kFast) return common::Ok();
  // Listed before it is written: a crash between the two finds the old mode to put back.
  RETURN_IF_ERROR(disabled.keepSpeedMode(old.value));
  // If this write fails, the old mode is already listed, and the caller's restore() covers it.
  if (auto st = store.SetSpeedModeState(kFast); !st) {
    return common::Fail(common::Errorf("set the fast speed mode: %w", st.error()));
  }
  return common::Ok();
}

// The local tracker and locale keep alive what Run refers to until perform() returns. A template
// set in job_ takes the place of the built-in one.
void ResonanceCompensation::Start(Library* lib) {
  RunStart(run_, lib, StartSteps{true, true, true}, [&] {
    auto tracker = run_.Tracker();
    const auto locale = run_.Locale();
    Run{lib, *tracker, *locale, storage_, job_ ? *job_ : ResonanceTemplate()}.perform();
  });
}

}  // namespace varnod::modules::services::calibration::resonance
