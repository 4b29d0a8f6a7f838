#include "server/modules/services/module/procedures/calibration/experimental_nozzle_offset/experimental_nozzle_offset.h"

#include <chrono>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/format.h"
#include "server/core/modframe/log.h"
#include "server/modules/calibration_templates_generator/module/slicing_templates/templates.h"
#include "server/modules/services/module/helpers/commands/commands.h"
#include "server/modules/services/module/helpers/utils/utils.h"
#include "server/modules/services/module/procedures/calibration/auto_nozzle_offset/auto_nozzle_offset.h"
#include "server/modules/services/module/procedures/calibration/common/calibration.h"
#include "server/modules/services/module/procedures/calibration/common/heat_restore.h"
#include "server/modules/services/module/procedures/calibration/common/template_file.h"
#include "server/modules/services/module/procedures/calibration/stall_probing/stall_probing.h"

namespace varnod::modules::services::calibration::experimental_nozzle_offset {
namespace {

using Clock = std::chrono::steady_clock;
using gcode_handling::AxisValues;

constexpr std::chrono::milliseconds kCurrentSettle{300};
constexpr double kTemplateLineWidth = 0.55;
constexpr double kTemplateLayerHeight = 0.2;
constexpr double kTemplateFeedrate = 2400;
constexpr char kPrintCrashed[] = "the print crashed!";

double Seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

storage::Storage& Store(Library* lib) {
  storage::Storage* store = lib->Lib()->Storage;
  if (store == nullptr) throw common::Panic("no settings store");
  return *store;
}

// A line the measurement needs: one the queue refuses fails the run, as the services
// queue does for every line.
void SendOrFail(Library* lib, const std::string& line) {
  if (auto st = lib->Lib()->Send(line); !st) throw common::Panic(st.error().Message());
}
void RunOrFail(const gcode_handling::GCodeAction& action) {
  if (auto st = action(); !st) throw common::Panic(st.error().Message());
}

void SetXYCurrents(Library* lib, double current) {
  for (const char* stepper : kScannedDrivers) RunOrFail(lib->Lib()->TmcSetCurrent(stepper, current));
}

// The X and Y drivers' run currents of the motion host's configuration (run_current of
// each driver's TMC section, as the motion host read it), put back by Restore: the scan
// lowers them to 0.1 A. Neither a fixed current (1.2 A is not what every printer's
// configuration runs them at) nor the current a driver has when the run starts will do:
// a run that starts after a restore that failed finds the drivers still at 0.1 A, and
// would leave them there, too weak to home or print. A configured current that cannot
// be read fails the run before anything is printed: what cannot be read cannot be put
// back.
class DriverCurrents {
 public:
  explicit DriverCurrents(Library* lib) : lib_(lib) {
    for (const char* stepper : kScannedDrivers) {
      const auto section = stall_probing::ConfiguredDriver(lib, stepper);
      if (!section) {
        throw common::Panic(common::Errorf("read the configured current of %s: %w", stepper, section.error()).Message());
      }
      const auto current = section->options.find("run_current");
      if (current == section->options.end() || !current->is_number() || !(current->get<double>() > 0)) {
        throw common::Panic(
            common::Sprintf("read the configured current of %s: %s has no run_current", stepper, section->name));
      }
      currents_.emplace_back(stepper, current->get<double>());
    }
  }

  void Restore() const {
    for (const auto& [stepper, current] : currents_) RunOrFail(lib_->Lib()->TmcSetCurrent(stepper, current));
  }

 private:
  Library* lib_;
  // In the order of kScannedDrivers.
  std::vector<std::pair<std::string, double>> currents_;
};

bool CancelPressed(ServiceUiTracker& tracker) {
  const auto pressed = tracker.PollUserInput();
  return pressed && pressed->id == kCancel;
}

common::Error ScanCancelled() { return common::Error(kScanCancelledKind, kScanCancelled); }

struct Run {
  Library* lib;
  ServiceUiTracker& tracker;
  const localization::Localization& locale;
  const env::StorageEnv& storage;
  double speed;
  const std::vector<Point2D>& centres;
  const std::optional<std::string>& job;
  const localization::AutomaticNozzleCalibration& text = locale.Services.AutomaticNozzleCalibration;
  const localization::Common& common = locale.Services.Common;

  Layout page(const localization::HintOrExplanation& texts) const {
    return fixed_layouts::Make(LayoutTemperature, kTitle, texts.Title, texts.Description);
  }

  void showError(const std::string& reason) {
    tracker.SetFullForm(fixed_layouts::Make(LayoutNotify, kTitle, text.MeasuringPleaseWait.Title, reason),
                        {{common.FinishButtonLabel, false, kFinish}});
    (void)tracker.WaitUserPressButton();
  }

  common::Status printTemplate() {
    if (auto st = lib->Lib()->GCodeQueue->ReleaseOwnership(); !st) {
      return common::Fail(common::Errorf("release gcode queue for calibration template: %w", st.error()));
    }
    tracker.SetFullForm(page(text.PrintingPleaseWait),
                        {{common.CancelButtonLabel, false, kCancel}, {common.ContinueButtonLabel, true, kContinue}});
    const std::string template_job =
        job ? *job
            : auto_nozzle_offset::JoinLines(
                  calibration_templates_generator::slicing_templates::StallguardGenerateTwoNozzleCalibrationTemplate(
                      kTemplateLineWidth, kTemplateLayerHeight, kTemplateFeedrate, centres[0].X, centres[0].Y,
                      centres[1].X, centres[1].Y));
    const auto path = writeTemplateFile(storage.TempPath, kTemplateFileName, template_job);
    if (!path) return common::Fail(path.error());
    const auto ended = auto_nozzle_offset::PlayTemplate(lib, tracker, *path, [this](const gcode_player::Status&) {
      return CancelPressed(tracker);
    });
    if (!ended) return common::Fail(ended.error());
    if (ended->cancelled) return common::Fail(common::Error("cancelled"));
    if (ended->last.last_exit_reason != 0 || !ended->last.last_error.empty()) {
      std::printf("[ANC] The print crashed!\n");
      return common::Fail(common::Error(kPrintCrashed));
    }
    return common::Ok();
  }

  // The height the scan runs at: the bed found at (x, y) in the gap, plus 0.1.
  common::Result<double> getTriggerValue(const hwdata::ZHomingMethod& method, Point2D at) {
    RunOrFail(lib->Lib()->TravelTo({{'X', at.X}, {'Y', at.Y}, {'F', 2000}}));
    SendOrFail(lib, "DRAV_WAIT_MOVES");
    const double z = TRY(auto_nozzle_offset::ProbeOnce(lib, method));
    std::printf("Probed %f at end\n", z);
    RunOrFail(lib->Lib()->TravelTo({{'Z', z + kScanAboveBed}, {'F', 300}}));
    std::printf("Trigger: %f\n", z + kScanAboveBed);
    return z + kScanAboveBed;
  }

  // Both walls' centres of the tower about `centre`, in head coordinates.
  common::Result<FeatureCentres> measureTower(const hwdata::PinkyProperties& pin, const hwdata::ZHomingMethod& method,
                                              Point2D centre) {
    const Point2D head = centre.Sub(pin.Center);
    const Point2D left = head.Add(kLeftFeature);
    const Point2D right = head.Add(kRightFeature);
    // Checked before anything moves: a refused area needs no probing.
    const ScanArea area = TRY(scanArea(left, right, lib->Lib()->Printer.PrintVolume));
    const double height = TRY(getTriggerValue(method, left.Add(kTriggerPoint)));

    SendOrFail(lib, "G0 Z5 F600");
    if (CancelPressed(tracker)) return common::Fail(ScanCancelled());
    SendOrFail(lib, common::Sprintf("G0 X%.6f Y%.6f F2000", area.x0, area.y0));
    SendOrFail(lib, common::Sprintf("G0 Z%.6f F600", height));

    const stall_probing::GapScan scan = stall_probing::scanDiagonalGap(
        area.x0, area.y0, area.x1, area.y1,
        [this](double x, double y) -> common::Status {
          if (CancelPressed(tracker)) return common::Fail(ScanCancelled());
          return lib->Lib()->Send(common::Sprintf("G0 X%.6f Y%.6f F2000", x, y));
        },
        [this](double sx, double sy, double tx, double ty) {
          return stall_probing::probeDiagonalPoint(sx, sy, tx, ty, speed, lib);
        });
    RunOrFail(lib->Lib()->TravelTo({{'Z', 10}, {'F', 300}}));
    if (scan.error) return common::Fail(*scan.error);
    return fitFeatures(scan.first, scan.second);
  }

  // True when the run goes on after the tower. A cancel ends it quietly; any other
  // failure shows its reason on the error page once `settle` has put back what the run
  // raised and lowered, and then fails the run, so it is recorded as every failed run is.
  bool measured(const common::Result<FeatureCentres>& tower, const std::function<void()>& settle) {
    if (tower) return true;
    std::printf("Unable to measure tower due to error: %s\n", tower.error().Message().c_str());
    if (tower.error().Is(kScanCancelledKind)) return false;
    settle();
    showError(tower.error().Message());
    throw common::Panic(tower.error().Message());
  }

  void perform() {
    // The heaters' targets, the part-cooling fan and the chamber's fans as they were
    // before the run, put back last of all however it ends: the template prints without
    // its end routine (its heat and its fans stay as the print left them) and the scan
    // heats the bed and the nozzles.
    HeatRestore heat(lib, "[ENOC]");
    const commands::EndSteps parked("[ENOC]", {[this] { commands::ServiceToolheadParking(lib); },
                                               [this] { commands::CancelHeatup({0, 1}, lib); }});
    tracker.SetStagesAmount(2);
    tracker.SetFullForm(page(text.StartPrompt),
                        {{common.CancelButtonLabel, false, kCancel}, {common.StartButtonLabel, false, kContinue}});
    if (tracker.WaitUserPressButton().id == kCancel) return;

    const hwdata::Printer& printer = lib->Lib()->Printer;
    const hwdata::ToolheadPtr head = printer.Toolheads.empty() ? nullptr : printer.Toolheads.front();
    const auto* pinned = dynamic_cast<const hwdata::ToolheadWithCalibrationPinky*>(head.get());
    if (pinned == nullptr || centres.size() < 2) {
      std::printf("%s\n", text.ErrorDoesntSupportCalibration.c_str());
      return;
    }
    const hwdata::PinkyProperties pin = pinned->GetPinkyProps();
    const hwdata::ZHomingMethodPtr method = head->GetZHomingMethod();
    if (!method) throw common::Panic("the tool head has no Z probe");

    const DriverCurrents currents(lib);
    auto_nozzle_offset::AlignedOffset offset(Store(lib), storage.PersistantPath, "[ENOC]");
    const auto printing_since = Clock::now();

    // Nothing is printed for a profile temperature the nozzles cannot work at.
    if (RefusedTemplateTemperatures(lib, tracker, {0, 1}, kTitle, common.FinishButtonLabel)) return;
    const common::Status printed = printTemplate();
    // The nozzles first of all, then what else the template left raised: it prints
    // without its end routine.
    const commands::EndSteps heaters("[ENOC]", {[&heat] { heat.Restore(); }});
    if (auto st = utils::TakeQueueBack(*lib->Lib()->GCodeQueue); !st) throw common::Panic(st.error().Message());
    if (!printed) {
      std::printf("[ANC] template print: %s\n", printed.error().Message().c_str());
      return;
    }

    std::printf("[ANC:TIME] have been printing for %f s\n", Seconds(printing_since));
    tracker.ProgressOneStage();
    tracker.SetFullForm(page(text.MeasuringPleaseWait),
                        {{common.CancelButtonLabel, false, kCancel}, {common.ContinueButtonLabel, true, kContinue}});
    const auto measuring_since = Clock::now();

    auto homing = commands::OptionalHoming(lib, {true, true, true});
    if (!homing) {
      std::printf("[ANC] %s\n", homing.error().Message().c_str());
      return;
    }
    const commands::ExecResult homed = commands::ExecOrCancel(lib, tracker, std::move(*homing));
    // A homing that failed fails the run, so it is recorded rather than ending like a
    // cancel.
    if (homed.error) throw common::Panic(homed.error->Message());
    if (homed.cancelled) return;

    // The measuring page offers "cancel" from here to the search's first test: it is
    // looked at between the steps that take time, before each one that raises or lowers
    // something, so a press is not left waiting behind the search's first move.
    gcode_handling::ActionsLib* plain = lib->Lib();
    SendOrFail(lib, "DRAV_WAIT_MOVES");
    if (CancelPressed(tracker)) return;
    RunOrFail(plain->SetTemperature("heater_bed", 100));
    RunOrFail(plain->SetTemperature("tool_0", 250));
    RunOrFail(plain->SetTemperature("tool_1", 250));
    if (const auto* jet = dynamic_cast<const hwdata::IJetSwitch*>(head.get()); jet != nullptr) {
      plain->PerformJetSwitchService(*jet);
    }
    if (CancelPressed(tracker)) return;

    // The drivers back at their configured currents and the user's speed mode (with its
    // velocity limits) however the run ends from here.
    const commands::EndSteps drivers("[ENOC]", {[&currents] { currents.Restore(); },
                                                [plain] { RunOrFail(plain->SetRequestedSpeedMode()); }});
    RunOrFail(plain->LimitAcceleration(kScanAcceleration));
    RunOrFail(plain->LimitVelocity(kScanVelocity));
    SetXYCurrents(lib, kScanCurrent);
    SendOrFail(lib, "DRAV_WAIT_MOVES");
    plain->GCodeQueue->Sleep(kCurrentSettle);
    RunOrFail(plain->TravelTo({{'Z', 5}, {'F', 300}}));
    if (CancelPressed(tracker)) return;

    const stall_probing::TestContext ctx{lib, &tracker, &locale};
    if (stall_probing::CalibrateTmcStrength("diagonal", 110, 90, speed, 0.05, ctx).outcome ==
        stall_probing::SearchOutcome::kCancelled) {
      return;
    }
    const commands::EndSteps preheat("[ENOC]", {[this] { commands::RestorePreheat(lib); }});

    // Before the error page waits: the drivers at their configured currents, the speed
    // mode, the preheat, and the scan's heat and the template's fans back.
    const auto settle = [&] {
      const commands::EndSteps now("[ENOC]", {[&currents] { currents.Restore(); },
                                              [plain] { RunOrFail(plain->SetRequestedSpeedMode()); },
                                              [this] { commands::RestorePreheat(lib); }, [&heat] { heat.Restore(); }});
    };
    const auto t0 = measureTower(pin, *method, centres[0]);
    if (!measured(t0, settle)) return;
    std::printf("T0 lc X: %f Y: %f; T0 rc X: %f Y: %f\n", t0->left.X, t0->left.Y, t0->right.X, t0->right.Y);
    tracker.SetProgress(0.5);
    const auto t1 = measureTower(pin, *method, centres[1]);
    if (!measured(t1, settle)) return;
    std::printf("T1 lc X: %f Y: %f; T1 rc X: %f Y: %f\n", t1->left.X, t1->left.Y, t1->right.X, t1->right.Y);

    // The walls were found in head coordinates; the nominal centres are where the head
    // stands over them.
    const Point2D o0 = towerOffset(*t0, centres[0].Sub(pin.Center));
    const Point2D o1 = towerOffset(*t1, centres[1].Sub(pin.Center));
    std::printf("T0 offset X: %f Y: %f\nT1 offset X: %f Y: %f\n", o0.X, o0.Y, o1.X, o1.Y);
    std::printf("[ANC:TIME] have been measuring for %f s\n", Seconds(measuring_since));
    commands::ServiceToolheadParking(lib);
    // Tool 1's stored offset is added to its positions on both axes alike: tower 0 less
    // tower 1 on X and on Y brings tool 1 onto tool 0.
    const double dx = o0.X - o1.X;
    const double dy = o0.Y - o1.Y;
    std::printf("Calculated offset: X: %f Y: %f\n", dx, dy);
    // The preheat as it was, and the scan's heat and the template's fans back, before
    // the result waits for the user.
    {
      const commands::EndSteps now("[ENOC]", {[this] { commands::RestorePreheat(lib); }, [&heat] { heat.Restore(); }});
    }
    // A "cancel" pressed on the search's page after the scan's last look at the answers
    // asked to stop the run: the result page would take it as its own "don't apply" and
    // go on with the X search.
    if (tracker.TakeCancelPress()) return;

    tracker.SetFullForm(
        fixed_layouts::Make(LayoutTemperature, kTitle, text.FinishPrompt.Title, utils::FillText(text.FinishPrompt.Description, dx, dy)),
        {{common.CancelButtonLabel, false, kCancel}, {common.ApplyButtonLabel, false, kContinue}});
    if (tracker.WaitUserPressButton().id != kCancel) offset.Accept({dx, dy});
    // The result is answered: the measuring page stands for the X search from here, so
    // the result page does not stay up, its "cancel" still enabled, while the head
    // changes tool, and a tap of it there after the answer is no stop of the search.
    tracker.SetReportForm(page(text.MeasuringPleaseWait),
                          {{common.CancelButtonLabel, false, kCancel}, {common.ContinueButtonLabel, true, kContinue}});

    RunOrFail(plain->ToolChange(0, nullptr));
    currents.Restore();
    SendOrFail(lib, "DRAV_WAIT_MOVES");
    plain->GCodeQueue->Sleep(kCurrentSettle);
    RunOrFail(plain->LimitAcceleration(kScanAcceleration));
    RunOrFail(plain->LimitVelocity(kSearchVelocity));
    // The X driver keeps the value found; the result is not needed here.
    (void)stall_probing::CalibrateTmcStrength("x", 20, 0, 80, 0.5, ctx);
  }
};

}  // namespace

common::Result<ScanArea> scanArea(Point2D left_guess, Point2D right_guess, const hwdata::PrintVolume& volume) {
  const ScanArea a{left_guess.X - kFeatureRadius - kScanMargin,
                   (right_guess.Y - kScanWidening) - kFeatureRadius - kScanMargin,
                   (right_guess.X + kScanWidening) + kFeatureRadius + kScanMargin,
                   left_guess.Y + kFeatureRadius + kScanMargin};
  if (a.x0 < 0 || a.y0 < 0 || a.x1 > volume.MaxX || a.y1 > volume.MaxY) {
    return common::Fail(common::Error(kScanExceedsArea));
  }
  return a;
}

common::Result<FeatureCentres> fitFeatures(const std::vector<Point2D>& left, const std::vector<Point2D>& right) {
  if (left.size() < kMinContacts || right.size() < kMinContacts) {
    return common::Fail(common::Error(
        common::Sprintf("unable to collect enough tower points: left=%d right=%d", left.size(), right.size())));
  }
  const auto l = geometry::FitCircleCenterKnownRadius(left, kFeatureRadius);
  const auto r = geometry::FitCircleCenterKnownRadius(right, kFeatureRadius);
  if (l && r) return FeatureCentres{*l, *r};
  std::printf("unable to find center for the circle with given radius; fall back to least squares\n");
  const Point2D ls_left = TRY(geometry::FitCircleCenterLeastSquares(left));
  const Point2D ls_right = TRY(geometry::FitCircleCenterLeastSquares(right));
  return FeatureCentres{ls_left, ls_right};
}

Point2D towerOffset(const FeatureCentres& found, Point2D centre) {
  const Point2D dl = found.left.Sub(centre.Add(kLeftFeature));
  const Point2D dr = found.right.Sub(centre.Add(kRightFeature));
  return dl.Add(dr).Mult(0.5);
}

void ExperimentalNozzleOffsetCalibration::Start(Library* lib) {
  RunStart(run_, lib, {.print_check = true}, [&] { Perform(lib); });
}

void ExperimentalNozzleOffsetCalibration::Perform(Library* lib) {
  const auto tracker = run_.Begin();
  const auto locale = run_.Locale();
  Run{lib, *tracker, *locale, storage_, XYProbeSpeed, ToolTowerCenters, job_}.perform();
}

}  // namespace varnod::modules::services::calibration::experimental_nozzle_offset
