#include "server/modules/services/module/procedures/calibration/auto_nozzle_offset/auto_nozzle_offset.h"

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <limits>
#include <optional>

#include "common/format.h"
#include "server/core/modframe/log.h"
#include "server/core/modframe/resolver.h"
#include "server/modules/calibration_templates_generator/module/slicing_templates/templates.h"
#include "server/modules/gcode_player/api_client/gcode_player_client.h"
#include "server/modules/gcode_player/gcode_handling/parsers/gcode_parser/commands/commands.h"
#include "server/modules/metadata_analyzer/api_client/metadata_analyzer_client.h"
#include "server/modules/services/module/helpers/commands/commands.h"
#include "server/modules/services/module/helpers/utils/utils.h"
#include "server/modules/services/module/procedures/calibration/common/calibration.h"
#include "server/modules/services/module/procedures/calibration/common/heat_restore.h"
#include "server/modules/services/module/procedures/calibration/common/template_file.h"
#include "server/modules/services/module/procedures/calibration/template_settings/template_settings.h"

namespace varnod::modules::services::calibration::auto_nozzle_offset {
namespace {

using Clock = std::chrono::steady_clock;

// The line total taken when the job analysis fails: the progress then stays near 0.
constexpr std::int64_t kUnknownLineTotal = 999999999;

common::Error Cancelled() { return common::Error(kMeasurementCancelled, kCancelledText); }

double Seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

storage::Storage& Store(Library* lib) {
  storage::Storage* store = lib->Lib()->Storage;
  if (store == nullptr) throw common::Panic("no settings store");
  return *store;
}

// A line the measurement needs; the services queue already turns a refused line into a
// failure of the run, and so does this for any other queue.
void SendOrFail(Library* lib, const std::string& line) {
  if (auto st = lib->Lib()->Send(line); !st) throw common::Panic(st.error().Message());
}

void RunOrFail(const gcode_handling::GCodeAction& action) {
  if (auto st = action(); !st) throw common::Panic(st.error().Message());
}

// The probe of the first head through the held queue; cancel checks read the tracker.
class QueueProbe final : public EdgeProbe {
 public:
  QueueProbe(Library* lib, ServiceUiTracker& tracker, const hwdata::ZHomingMethod& method)
      : lib_(lib), tracker_(tracker), method_(method) {}

  common::Status MoveXY(Point2D to) override {
    gcode_handling::ActionsLib* plain = lib_->Lib();
    TRY(plain->Send(common::Sprintf("G0 X%f Y%f F%f", to.X, to.Y, plain->Printer.ServicesFeedrate)));
    return plain->Send("DRAV_WAIT_MOVES");
  }
  common::Status MoveZ(double z) override { return lib_->Lib()->Send(common::Sprintf("G0 Z%f", z)); }
  common::Result<double> ProbeHere() override { return ProbeOnce(lib_, method_); }
  bool CancelPressed() override {
    const auto pressed = tracker_.PollUserInput();
    return pressed && pressed->id == kCancel;
  }

 private:
  Library* lib_;
  ServiceUiTracker& tracker_;
  const hwdata::ZHomingMethod& method_;
};

// The end-of-job moves of a print when X, Y and Z are homed; a step that fails is
// logged and the next one still runs.
void finalize(Library* lib) {
  gcode_handling::ActionsLib* plain = lib->Lib();
  const auto homed = plain->HWInteractionAPI->GetHomedAxes();
  if (!homed || !(*homed)[0] || !(*homed)[1] || !(*homed)[2]) return;
  for (const gcode_handling::GCodeAction& action : gcode_handling::commands::M2(gcode_handling::GCode{}, plain)) {
    if (auto done = action(); !done) SERVER_LOGF("[ANC] end-of-job action failed: %v", done.error());
  }
}

struct Run {
  Library* lib;
  ServiceUiTracker& tracker;
  const localization::Localization& locale;
  const env::StorageEnv& storage;
  const std::optional<std::string>& job;
  const localization::AutomaticNozzleCalibration& text = locale.Services.AutomaticNozzleCalibration;
  const localization::Common& common = locale.Services.Common;

  Layout page(const localization::HintOrExplanation& texts) const {
    return fixed_layouts::Make(LayoutTemperature, text.ServiceName, texts.Title, texts.Description);
  }

  // The measurement could not be made: the reason on a page of its own, until the user
  // leaves it.
  void showError(const std::string& reason) {
    tracker.SetFullForm(fixed_layouts::Make(LayoutNotify, text.ServiceName, text.MeasuringPleaseWait.Title, reason),
                        {{common.FinishButtonLabel, false, kFinish}});
    (void)tracker.WaitUserPressButton();
  }

  // Writes the template, switches the print options off, lets the user pick the
  // profiles and prints it; nothing once it printed to its end.
  common::Status printTemplate() {
    storage::Storage& store = Store(lib);
    const std::string template_job =
        job ? *job
            : JoinLines(calibration_templates_generator::slicing_templates::GenerateTwoNozzleCalibrationTemplate(
                  kTemplateLineWidth, kTemplateLayerHeight, kTemplateFeedrate, store.GetMapIsUsedState()));
    const auto path = writeTemplateFile(storage.TempPath, kTemplateFileName, template_job);
    if (!path) return common::Fail(common::Errorf("write calibration template: %w", path.error()));

    const std::size_t tools = lib->Lib()->Printer.GetAllTools().size();
    auto disabled = template_settings::disablePrintSettings(store, storage.PersistantPath, tools, false, false);
    if (!disabled) return common::Fail(disabled.error());
    // Every way out from here puts the options back; a failed restore is joined to
    // `err`, whose kind the caller goes by.
    auto failed = [&](const common::Error& err) -> common::Status {
      if (auto st = disabled->restore(err); !st) {
        return common::Fail(common::Error::Make(err.Kind(), st.error().Message(), err, nullptr, "", {}));
      }
      return common::Fail(err);
    };

    if (template_settings::selectPrintProfilesForTools(tracker, text.ServiceName, text.SelectProfiles.Title,
                                                       text.SelectProfiles.Description, common.StartButtonLabel, {0, 1})) {
      return failed(common::Error(kProfilesCancelled, kProfilesCancelledText));
    }
    // A refused temperature ends the run as a cancel of the profiles does: nothing printed.
    if (RefusedTemplateTemperatures(lib, tracker, {0, 1}, text.ServiceName, common.FinishButtonLabel)) {
      return failed(common::Error(kProfilesCancelled, kProfilesCancelledText));
    }
    if (auto st = lib->Lib()->GCodeQueue->ReleaseOwnership(); !st) {
      return failed(common::Errorf("release gcode queue for calibration template: %w", st.error()));
    }
    PlayerClient adjuster(gcode_player::CreateGCodePlayerApiClient());
    TemplatePrintForm form(tracker, locale, page(text.PrintingPleaseWait), adjuster, false, store);
    const auto ended = PlayTemplate(lib, tracker, *path, [&](const gcode_player::Status& s) { return form.Poll(s); });
    if (!ended) return failed(ended.error());
    if (ended->cancelled) return failed(common::Error("cancelled"));
    if (ended->last.last_exit_reason != 0) {
      return failed(common::Error(
          common::Sprintf("calibration template playback stopped with code %d", ended->last.last_exit_reason)));
    }
    if (!ended->last.last_error.empty()) {
      return failed(common::Error("calibration template playback stopped: " + ended->last.last_error));
    }
    if (auto st = disabled->restore(std::nullopt); !st) return common::Fail(st.error());
    return common::Ok();
  }

  void perform() {
    // The heaters' targets, the part-cooling fan and the chamber's fans as they were
    // before the run, put back last of all however it ends: the template prints without
    // its end routine, so its heat and its fans stay as the print left them.
    HeatRestore heat(lib, "[ANC]");
    // However the run ends: the head parked, the nozzles' heat-up cancelled.
    const commands::EndSteps parked("[ANC]", {[this] { commands::ServiceToolheadParking(lib); },
                                              [this] { commands::CancelHeatup({0, 1}, lib); }});
    tracker.SetStagesAmount(2);
    tracker.SetFullForm(page(text.StartPrompt),
                        {{common.CancelButtonLabel, false, kCancel}, {common.StartButtonLabel, false, kContinue}});
    if (tracker.WaitUserPressButton().id == kCancel) return;

    CheckFilament(lib, locale);
    const hwdata::Printer& printer = lib->Lib()->Printer;
    if (printer.Toolheads.empty() || !printer.Toolheads.front()) throw common::Panic("the printer has no tool heads");
    const hwdata::ToolheadPtr head = printer.Toolheads.front();
    const auto* pinned = dynamic_cast<const hwdata::ToolheadWithCalibrationPinky*>(head.get());
    if (pinned == nullptr) throw common::Panic(text.ErrorDoesntSupportCalibration);
    const hwdata::PinkyProperties pin = pinned->GetPinkyProps();
    const hwdata::ZHomingMethodPtr method = head->GetZHomingMethod();
    if (!method) throw common::Panic("the tool head has no Z probe");

    AlignedOffset offset(Store(lib), storage.PersistantPath, "[ANC]");
    const auto printing_since = Clock::now();

    const common::Status printed = printTemplate();
    // The nozzles first of all, then what else the template left raised.
    const commands::EndSteps heaters("[ANC]", {[&heat] { heat.Restore(); }});
    if (auto st = utils::TakeQueueBack(*lib->Lib()->GCodeQueue); !st) throw common::Panic(st.error().Message());
    if (!printed) {
      SERVER_LOGF("[ANC] template print: %v", printed.error());
      if (!printed.error().Is(kProfilesCancelled)) finalize(lib);
      return;
    }

    SERVER_LOGF("[ANC:TIME] have been printing for %f s", Seconds(printing_since));
    tracker.ProgressOneStage();
    tracker.SetFullForm(page(text.MeasuringPleaseWait),
                        {{common.CancelButtonLabel, false, kCancel}, {common.ContinueButtonLabel, true, kContinue}});
    const auto measuring_since = Clock::now();

    SendOrFail(lib, "DRAV_WAIT_MOVES");
    if (const auto* jet = dynamic_cast<const hwdata::IJetSwitch*>(head.get()); jet != nullptr) {
      lib->Lib()->PerformJetSwitchService(*jet);
    }
    SendOrFail(lib, common::Sprintf("G0 Z%f", kSafeZ));

    QueueProbe probe(lib, tracker, *method);
    const auto t0 = measureTower(probe, pin, kTowerTool0);
    std::optional<common::Result<Point2D>> t1;
    if (t0) {
      SERVER_LOGF("T0 X: %f Y: %f", t0->X, t0->Y);
      tracker.SetProgress(0.5);
      t1 = measureTower(probe, pin, kTowerTool1);
    }
    const common::Result<Point2D>& failed_tower = !t0 ? t0 : *t1;
    if (!failed_tower) {
      const common::Error& err = failed_tower.error();
      if (!err.Is(kProbeReadingFailed) && !err.Is(kMeasurementCancelled)) throw common::Panic(err.Message());
      // The heaters and the fans come down before the error page waits for the user,
      // the fans also when the end-of-job moves could not read the homing (a reading
      // that failed may well be the motion host's state that cannot be read).
      finalize(lib);
      {
        const commands::EndSteps now("[ANC]", {[this] { commands::CancelHeatup({0, 1}, lib); },
                                               [this] { commands::RestorePreheat(lib); }, [&heat] { heat.Restore(); }});
      }
      if (err.Is(kMeasurementCancelled)) return;
      // A reading that failed is a failed run: its reason on the page, then the run
      // fails with it and is recorded as every failed run is.
      SERVER_LOGF("[ANC] measurement ended: %v", err);
      showError(err.Message());
      throw common::Panic(err.Message());
    }
    SERVER_LOGF("T1 X: %f Y: %f", (*t1)->X, (*t1)->Y);

    // The printer adds tool 1's stored offset to every position it sends for that tool,
    // on both axes alike: tool 1's tower stands where tool 1 lands with no offset, so
    // the offset that brings it onto tool 0 is tool 0's tower less tool 1's on X and on Y.
    const double dx = t0->X - (*t1)->X;
    const double dy = t0->Y - (*t1)->Y;
    SERVER_LOGF("[ANC:TIME] have been measuring for %f s", Seconds(measuring_since));
    commands::ServiceToolheadParking(lib);
    SERVER_LOGF("Calculated offset: X: %f Y: %f", dx, dy);
    commands::RestorePreheat(lib);

    const bool plausible = std::abs(dx) <= kPlausibleOffset && std::abs(dy) <= kPlausibleOffset;
    const localization::HintOrExplanation& prompt = plausible ? text.FinishPrompt : text.ImplausibleOffsetPrompt;
    tracker.SetFullForm(
        fixed_layouts::Make(LayoutTemperature, text.ServiceName, prompt.Title,
                            utils::FillText(prompt.Description, kDisplayScale * dx, kDisplayScale * dy)),
        {{common.CancelButtonLabel, false, kCancel}, {common.ApplyButtonLabel, false, kContinue}});
    finalize(lib);
    RunOrFail(lib->Lib()->ToolChange(0, nullptr));
    if (tracker.WaitUserPressButton().id == kCancel) return;
    offset.Accept({dx, dy});
  }
};

}  // namespace

AlignedOffset::AlignedOffset(storage::Storage& store, std::string persistent_dir, std::string who)
    : store_(store), persistent_dir_(std::move(persistent_dir)), who_(std::move(who)) {
  const auto [x, y] = store_.GetXYOffset(kAlignedTool);
  buffer_ = {x, y};
  if (auto st = template_settings::JournalClearedOffset(persistent_dir_, kAlignedTool, x, y); !st) {
    throw common::Panic(st.error().Message());
  }
  if (auto st = store_.SaveXYOffset(kAlignedTool, 0, 0); !st) {
    template_settings::DropClearedOffsetJournal(persistent_dir_);
    throw common::Panic(common::Sprintf("clear the offset of tool %d: %s", kAlignedTool, st.error().Message()));
  }
}

AlignedOffset::~AlignedOffset() {
  // Runs while a failure unwinds the run too: nothing may leave it. An offset that
  // cannot be stored keeps its journal, so the next start still puts it back.
  try {
    if (auto st = store_.SaveXYOffset(kAlignedTool, buffer_.X, buffer_.Y); !st) {
      SERVER_LOGF("%s cannot store the offset of tool %d: %v", who_, kAlignedTool, st.error());
    } else {
      template_settings::DropClearedOffsetJournal(persistent_dir_);
    }
  } catch (const std::exception& e) {
    SERVER_LOGF("%s cannot store the offset of tool %d: %s", who_, kAlignedTool, e.what());
  }
}

void AlignedOffset::Accept(Point2D offset) {
  buffer_ = offset;
  if (auto st = store_.SaveXYOffset(kAlignedTool, offset.X, offset.Y); !st) {
    throw common::Panic(common::Sprintf("store the offset of tool %d: %s", kAlignedTool, st.error().Message()));
  }
  // The applied offset is final: a restart must not put the old one back over it.
  template_settings::DropClearedOffsetJournal(persistent_dir_);
}

std::string JoinLines(const std::vector<std::string>& lines) {
  std::string job;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) job.push_back('\n');
    job += lines[i];
  }
  return job;
}

common::Result<double> ProbeOnce(Library* lib, const hwdata::ZHomingMethod& method) {
  gcode_handling::ActionsLib* plain = lib->Lib();
  TRY(plain->Send(common::Sprintf("PROBE PROBE=%s PROBE_SPEED=%f SAMPLES=%d SAMPLE_RETRACT_DIST=0.7 LIFT_SPEED=3 "
                                  "SAMPLES_TOLERANCE=0.01 SAMPLES_TOLERANCE_RETRIES=6 SAMPLES_RESULT=average",
                                  method.GetName(), kProbeSpeed, 1)));
  TRY(plain->Send("DRAV_WAIT_MOVES"));
  auto z = gcode_handling::ActionsLib::GetLastResultQueryFromHwInfo(*plain->HWInteractionAPI, method.GetSectionName());
  if (!z) {
    return common::Fail(
        common::Error::Make(kProbeReadingFailed, "probe reading failed: " + z.error().Message(), z.error(), nullptr, "", {}));
  }
  if (!std::isfinite(*z)) return common::Fail(common::Error(kProbeReadingFailed, "probe reading failed: not a number"));
  return *z;
}

common::Result<TemplateEnd> PlayTemplate(Library* lib, ServiceUiTracker& tracker, const std::string& path,
                                         const std::function<bool(const gcode_player::Status&)>& wants_cancel) {
  PlayerClient player(gcode_player::CreateGCodePlayerApiClient());
  if (auto st = StartTemplatePrint(player, TemplateStart{path, true, false}); !st) return common::Fail(st.error());

  std::int64_t total = kUnknownLineTotal;
  const metadata_analyzer::MetadataAnalyzerApiClient analyzer{modframe::ResolveModule("metadata-analyzer")};
  if (auto meta = analyzer.AnalyzeFile(path); !meta) {
    SERVER_LOGF("Unable to get metadata: %v", meta.error());
  } else if (meta->LinesTotal > 0) {
    total = meta->LinesTotal;
  }

  TemplateEnd end;
  const auto ended = AwaitTemplatePrint(player, [&](const gcode_player::Status& status) {
    if (!status.reading_id.empty()) {
      if (auto line = lib->Lib()->FsStreamer.GetCurrentLine(status.reading_id); line) {
        tracker.SetProgress(static_cast<double>(*line) / static_cast<double>(total));
      }
    }
    // Asked on every pass: a cancel the playback refused leaves the print running and
    // the form waiting for the next press.
    const bool cancel = wants_cancel(status);
    if (cancel) end.cancelled = true;
    return cancel;
  });
  if (!ended) return common::Fail(ended.error());
  end.last = *ended;
  return end;
}

common::Result<Trigger> getTriggerValue(EdgeProbe& probe, Point2D a, Point2D b) {
  if (probe.CancelPressed()) return common::Fail(Cancelled());
  TRY(probe.MoveZ(kSafeZ));
  TRY(probe.MoveXY(a));
  if (probe.CancelPressed()) return common::Fail(Cancelled());
  const auto start = probe.ProbeHere();
  if (probe.CancelPressed()) return common::Fail(Cancelled());
  if (!start) return common::Fail(start.error());
  SERVER_LOGF("Probed %f at start", *start);

  TRY(probe.MoveZ(*start + kLift));
  TRY(probe.MoveXY(b));
  if (probe.CancelPressed()) return common::Fail(Cancelled());
  const auto end = probe.ProbeHere();
  if (probe.CancelPressed()) return common::Fail(Cancelled());
  if (end) SERVER_LOGF("Probed %f at end", *end);
  TRY(probe.MoveZ(*start + kLift));
  if (!end) return common::Fail(end.error());

  const double trigger = *start - (*start - *end) * 0.5;
  if (trigger > *start) {
    return common::Fail(common::Error(
        kIncorrectTrigger, common::Sprintf("Incorrect trigger value %f (start %f, end %f)", trigger, *start, *end)));
  }
  SERVER_LOGF("Trigger: %f", trigger);
  return Trigger{trigger, *start};
}

common::Result<Point2D> measureSide(EdgeProbe& probe, Point2D a, Point2D b) {
  const Trigger t = TRY(getTriggerValue(probe, a, b));
  const double safe = t.start + kLift;
  for (;;) {
    if (probe.CancelPressed()) return common::Fail(Cancelled());
    const Point2D m{(a.X + b.X) / 2, (a.Y + b.Y) / 2};
    TRY(probe.MoveXY(m));
    const double z = TRY(probe.ProbeHere());
    std::fprintf(stderr, "Probed:  %f at  X: %f Y: %f\n", z, m.X, m.Y);
    if (z > t.trigger) {
      a = m;  // still on the tower
    } else {
      b = m;
    }
    TRY(probe.MoveZ(safe));
    if (a.Distance(b) < kBisectionStop) return m;
  }
}

common::Result<Point2D> measureTower(EdgeProbe& probe, const hwdata::PinkyProperties& pin, Point2D target) {
  const double x = target.X - pin.Center.X;
  const double y = target.Y - pin.Center.Y;
  const Point2D front = TRY(measureSide(probe, {x, y}, {x, y - kProbeLineLength}));
  const double y2 = front.Y + pin.Size.Y + 1;
  const Point2D right = TRY(measureSide(probe, {x, y2}, {x + kProbeLineLength, y2}));
  return Point2D{right.X - target.X, front.Y - target.Y};
}

void AutoNozzleCalibration::Start(Library* lib) {
  RunStart(run_, lib, {.print_check = true}, [&] { Perform(lib); });
}

void AutoNozzleCalibration::Perform(Library* lib) {
  const auto tracker = run_.Begin();
  const auto locale = run_.Locale();
  Run{lib, *tracker, *locale, storage_, job_}.perform();
}

}  // namespace varnod::modules::services::calibration::auto_nozzle_offset
