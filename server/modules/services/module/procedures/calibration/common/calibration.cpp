/*
 * Holds the steps calibration procedures share: wrapping a procedure body, playing moves that
 * throw on failure, and running a template print from its checks to its end. AwaitTemplatePrint
 * owns the wait loop and hands each status to TemplatePrintForm::Poll, which redraws the page,
 * takes one press and may send a Z shift or ask for a cancel. The form keeps layer, busy and
 * editor state between polls, while the Z offset is read from the settings store.
 * StartTemplatePrint must come before the wait, because an idle playback already counts as ended.
 */
#include "server/modules/services/module/procedures/calibration/common/calibration.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <utility>

#include "common/format.h"
#include "server/core/modframe/log.h"
#include "server/modules/services/module/helpers/commands/commands.h"
#include "server/modules/services/module/helpers/utils/utils.h"

namespace varnod::modules::services::calibration {

// The print check comes before Begin, so a refused start leaves the run state untouched. If the
// body throws, parking is skipped and the exception reaches the caller.
bool RunStart(RunState& run, Library* lib, const StartSteps& steps, const std::function<void()>& body) {
  if (steps.print_check && utils::IsRunningDuringPause()) return false;
  if (steps.fresh_form) run.Begin();
  body();
  if (steps.park) commands::ServiceToolheadParking(lib);
  return true;
}

// An error wins over a cancel: when the result carries both, this throws and the caller never sees
// the cancel.
bool PlayOrFail(Library* lib, ServiceUiTracker& tracker, gcode_handling::ActionsSet actions) {
  const commands::ExecResult r = commands::ExecOrCancel(lib, tracker, std::move(actions));
  if (r.error) throw common::Panic(r.error->Message());
  return r.cancelled;
}

void PlayOrFail(Library* lib, gcode_handling::GCodeAction action, const std::string& context) {
  const common::Status st = gcode_handling::ActionSetQueue({std::move(action)}).Play(lib->Lib());
  // The context is joined to the message as it stands, so a caller has to include its own
  // separator, such as a colon and a space.
  if (!st) throw common::Panic(context + st.error().Message());
}

double ClampZOffset(double z) {
  // NaN would pass through the clamp unchanged, and an infinity would land on a bound; both become
  // 0, meaning no offset.
  if (!std::isfinite(z)) return 0;
  return std::round(std::clamp(z, -kZOffsetLimit, kZOffsetLimit) * 1e6) / 1e6;
}

// Near a bound the step shrinks: 0.495 with a step of 0.01 clamps to 0.5 and gives about 0.005,
// while 0.5 with the same step gives 0.
double ClampedStep(double current, double step) { return ClampZOffset(current + step) - ClampZOffset(current); }

std::optional<double> ParseStep(const std::string& id) {
  double v = 0;
  const char* end = id.data() + id.size();
  const auto [ptr, ec] = std::from_chars(id.data(), end, v);
  // The whole id must be a number, so "0.01x" and "cancel" are refused. from_chars also accepts
  // "inf" and "nan", hence the finite check, but no leading plus, which is why the "+0.01" button
  // has the id "0.01".
  if (id.empty() || ec != std::errc() || ptr != end || !std::isfinite(v)) return std::nullopt;
  return v;
}

// ---- TemplatePrintForm ------------------------------------------------------------------

TemplatePrintForm::TemplatePrintForm(ServiceUiTracker& tracker, const localization::Localization& locale,
                                     Layout printing, ZOffsetAdjuster& adjuster, bool first_layer_press_only,
                                     const storage::Storage& store)
    : tracker_(tracker),
      locale_(locale),
      printing_(std::move(printing)),
      adjuster_(adjuster),
      firstLayerPressOnly_(first_layer_press_only),
      store_(store) {
  // Read before the first page is drawn, since the layer decides which button that page gets. The
  // busy flag starts true, so the press button stays disabled until a status reports otherwise.
  layer_ = store_.GetCurrentLayer();
  showPrinting();
}

bool TemplatePrintForm::layerAllowsPress() const { return !firstLayerPressOnly_ || layer_ == 0; }

bool TemplatePrintForm::pressOffered() const { return layerAllowsPress() && !isBusy_; }

void TemplatePrintForm::showPrinting() {
  const auto& common = locale_.Services.Common;
  std::vector<Button> buttons = {{common.CancelButtonLabel, false, kCancel}};
  if (!layerAllowsPress()) {
    buttons.push_back({common.ContinueButtonLabel, true, kContinue});
  } else {
    buttons.push_back({locale_.Services.NozzlePress.ButtonLabel, isBusy_, kNozzlePress});
  }
  tracker_.SetFullForm(printing_, std::move(buttons));
}

void TemplatePrintForm::showAdjust() {
  // Read again on every redraw, so the gap shown and the disabled state of the step buttons follow
  // the stored value. The done button reuses the continue id, which Poll takes as leaving the
  // editor.
  const double z = store_.GetZOffset();
  const auto& press = locale_.Services.NozzlePress;
  Layout layout = fixed_layouts::Make(LayoutDistanceEditor, printing_.title, press.Adjust.Title, press.Adjust.Description);
  layout.widget_data = common::Json{{"title", press.GapTitle}, {"current_adjust", z}, {"slot", 0}};
  tracker_.SetFullForm(std::move(layout), {{locale_.Services.Common.CancelButtonLabel, false, kCancel},
                                           {press.DoneButtonLabel, false, kContinue},
                                           {"-0.01", z <= -kZOffsetLimit, "-0.01"},
                                           {"+0.01", z >= kZOffsetLimit, "0.01"}});
}

void TemplatePrintForm::adjust(double step) {
  const double delta = ClampedStep(store_.GetZOffset(), step);
  if (delta == 0) return;
  // A failed adjustment is only logged: the print goes on and the editor stays open for another
  // try.
  if (auto sent = adjuster_.SendZOffsetAdjust(delta); !sent) {
    modframe::LogLine("[template] cannot adjust nozzle press: " + sent.error().Message());
  }
}

// Busy state and layer are brought up to date before the press is read, so a press is judged
// against the present print and not the page it was made on.
bool TemplatePrintForm::Poll(const gcode_player::Status& status) {
  bool changed = false;
  if (status.is_busy != isBusy_) {
    isBusy_ = status.is_busy;
    changed = true;
  }
  if (firstLayerPressOnly_) {
    const std::int64_t layer = store_.GetCurrentLayer();
    if (layer != layer_) {
      layer_ = layer;
      if (layer != 0) isAdjusting_ = false;
      changed = true;
    }
  }
  // A busy change does not replace an open editor; the new state is kept and shows once the editor
  // closes. Leaving layer 0 clears the flag above, so that change does bring the printing page
  // back.
  if (changed && !isAdjusting_) showPrinting();

  const common::Result<Button> pressed = tracker_.PollUserInput();
  if (!pressed) return false;
  if (pressed->id == kCancel) return true;
  if (pressed->id == kContinue) {
    isAdjusting_ = false;
    showPrinting();
    return false;
  }
  // The press acts only while the printing page offers it: a late answer from a page
  // that did must not open the editor on a busy print or past layer 0.
  if (pressed->id == kNozzlePress && pressOffered()) {
    isAdjusting_ = true;
    showAdjust();
    return false;
  }
  // A step id counts only while the editor is open, so a late press after it closed moves nothing.
  if (const auto step = ParseStep(pressed->id); step && isAdjusting_) {
    adjust(*step);
    showAdjust();
  }
  return false;
}

// ---- the template print -------------------------------------------------------------------

bool RefusedTemplateTemperatures(Library* lib, ServiceUiTracker& tracker, const std::vector<std::uint32_t>& tools,
                                 const std::string& title, const std::string& finish_label) {
  commands::ProfileMap profiles;
  for (const std::uint32_t tool : tools) {
    // A failed lookup and an empty profile are both skipped here, so neither causes a refusal.
    if (auto profile = lib->ToolMaterial(tool); profile && *profile) profiles.emplace(tool, std::move(*profile));
  }
  return commands::RefusedUnworkableNozzle(
      tracker, profiles, lib, {commands::NozzleTemperature::kFirstLayer, commands::NozzleTemperature::kPrint}, title,
      finish_label);
}

common::Status StartTemplatePrint(TemplatePlayer& player, const TemplateStart& start) {
  gcode_player::StartPlayback req;
  req.Path = start.path;
  req.DisableEndRoutine = start.disable_end_routine;
  req.DisableMinLayerTime = start.disable_min_layer_time;
  req.DisablePostprintNotify = true;
  return player.StartPlaybackFromPayload(req);
}

// Both conditions are needed: a playback that has stopped playing but still has a reading id is
// not finished, and the wait continues.
bool TemplatePrintEnded(const gcode_player::Status& status) { return !status.is_playing && status.reading_id.empty(); }

common::Result<gcode_player::Status> AwaitTemplatePrint(TemplatePlayer& player,
                                                        const std::function<bool(const gcode_player::Status&)>& poll,
                                                        common::Clock& clock) {
  // The grace period starts at entry, so a playback that never answers also ends the wait.
  auto last_read = clock.Now();
  bool cancel_due = false;  // asked for and refused by the playback
  for (;;) {
    common::Result<gcode_player::Status> status = player.GetStatus();
    if (!status) {
      // Only an unbroken run of failures counts. With the last good read at 10 s, failures are
      // retried until a failed read at 15 s or later returns the error. A failed pass skips both
      // the poll and a pending cancel.
      if (clock.Now() - last_read >= kStatusReadGrace) {
        return common::Fail(
            common::Errorf(common::kGenericError, "read the template print status: %w", status.error()));
      }
      clock.SleepFor(kTemplatePollPeriod);
      continue;
    }
    last_read = clock.Now();
    // Checked before the poll, so the form never handles a press for a print that is already over.
    if (TemplatePrintEnded(*status)) return *status;
    const bool asked = poll && poll(*status);
    if (asked || cancel_due) {
      const auto cancelled = player.SendCancel();
      // Only the first refusal is logged; otherwise a playback that keeps refusing would add a
      // line on every pass.
      if (!cancelled && !cancel_due) {
        modframe::LogLine("[template] cancel template playback: " + cancelled.error().Message());
      }
      cancel_due = !cancelled;
    }
    clock.SleepFor(kTemplatePollPeriod);
  }
}

TemplatePrintEnd AwaitTemplatePrintEnd(TemplatePlayer& player, TemplatePrintForm& form, common::Clock& clock) {
  // The playback's exit codes of a print that played to its end, and of one cancelled
  // while it printed or while its job was being prepared.
  constexpr int kPlayedToTheEnd = 0;
  constexpr int kCancelled = 1;
  constexpr int kCancelledBeforePrint = 3;
  TemplatePrintEnd end;
  const auto ended = AwaitTemplatePrint(player, [&](const gcode_player::Status& status) {
    // Returning false here does not drop the cancel, as AwaitTemplatePrint remembers a refused one
    // and resends it by itself.
    if (end.cancelled) return false;
    end.cancelled = form.Poll(status);
    return end.cancelled;
  }, clock);
  if (ended && !end.cancelled) {
    end.cancelled_elsewhere =
        ended->last_exit_reason == kCancelled || ended->last_exit_reason == kCancelledBeforePrint;
  }
  // The unread case must come first, because there is no status to look into. A cancelled print
  // can get a failure text too: exit code 1 without a last error gives "the print ended with code
  // 1", so look at the cancel flags before treating the failure as a fault.
  if (!ended) {
    end.unread = true;
    end.failure = ended.error().Message();
  } else if (!ended->last_error.empty()) {
    end.failure = ended->last_error;
  } else if (ended->last_exit_reason != kPlayedToTheEnd) {
    // A print that stopped on a failure of its own (its start routine, the motion host)
    // leaves no last error, only its exit code: nothing was printed to measure.
    end.failure = common::Sprintf("the print ended with code %d", ended->last_exit_reason);
  }
  return end;
}

// ---- filament --------------------------------------------------------------------------

std::optional<std::uint32_t> ToolWithoutFilament(const storage::Storage& store,
                                                 filament_control_helper::FilamentDataReader& reader,
                                                 std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    const int tool = static_cast<int>(i);
    const common::Result<bool> watched = store.GetEncoderUsedInFrsState(tool);
    // A setting that cannot be read counts as not watched, so the tool is passed over and its
    // sensor is not asked.
    if (!watched || !*watched) continue;
    const auto data = reader.FetchEncoderData(tool);
    if (data && data->Enabled && !data->HasFilament) return static_cast<std::uint32_t>(i);
  }
  return std::nullopt;
}

void CheckFilament(Library* lib, const localization::Localization& locale) {
  // Every library has a settings store and a helper factory (the queue's helper unless
  // its owner gave another).
  gcode_handling::ActionsLib* plain = lib->Lib();
  const std::unique_ptr<filament_control_helper::FcHelper> helper = plain->FcHelpers(plain->Printer, plain->GCodeQueue);
  const auto empty = ToolWithoutFilament(*plain->Storage, *helper, plain->Printer.GetAllTools().size());
  // Closed before the throw below, so the helper is closed whether or not a tool turned out empty.
  helper->Close();
  // Tests whether a tool was found, not its number: tool 0 counts and is reported as nozzle 1.
  if (empty) {
    const std::string& text = locale.Services.PrintOffsetTemplate.ErrorNoFilament;
    // The text names the nozzle where the language record has a place for it.
    throw common::Panic(utils::FillText(text, static_cast<int>(*empty + 1)));
  }
}

}  // namespace varnod::modules::services::calibration
