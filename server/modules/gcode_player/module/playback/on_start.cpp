// The start routine of a fresh print: input shaping, the head parked at its standby
// point, the action library's view of the machine reset, the extruder fan held on and
// the dialect's print-start routine. The restore routine of a power-loss restart: heat,
// then Z declared where the nozzle stands, lifted clear, X and Y homed (or everything,
// on the plate again), the tool, the nozzle cleaned, X and Y, Z down, and the job's E,
// modes, part fan and speed factor.
//
// Every absolute move of the job goes out with the stored Z offsets added (the live Z
// adjustment kept for good and the tool's own), and a slicer job's E times its
// material's flow. The restore declares the position in those same terms, so that the
// moves after it land where the job means.
#include <algorithm>

#include "common/format.h"
#include "server/core/modframe/log.h"
#include "server/modules/gcode_player/gcode_handling/parsers/mrdq_parser/commands/commands.h"
#include "server/modules/gcode_player/module/playback/playback.h"
#include "server/modules/power_restore/models/lift_record.h"

namespace varnod::modules::gcode_player::playback {

using common::Sprintf;

namespace {

constexpr common::ErrorKind kStartError{"print start"};

}  // namespace

// Pause and resume requests made before the start or restore are dropped: the print
// begins clean. A cancel is kept: the playback is made for this one print, so a cancel
// pending here was asked of it (its answer already said yes) and must still end it.
void GCodePlayback::resetRequests() {
  isPendingResume_ = false;
  isPendingPause_ = false;
  suppressPauseEvent_ = false;
  isPaused_ = false;
}

common::Status GCodePlayback::sendRestoreCommand(const std::string& line) {
  if (auto st = lib_->GCodeQueue->SendLine(line); !st) {
    return common::Fail(common::Errorf(kStartError, "restore command failed: %s: %w", line, st.error()));
  }
  return common::Ok();
}

std::string GCodePlayback::restoreToolCommand(int tool) const {
  return mrdq_ != nullptr ? Sprintf("T1%d", tool) : Sprintf("T%d", tool);
}

double GCodePlayback::motionHostE(double job_e) {
  return mrdq_ != nullptr ? mrdq_->RecalculateExtrusionForCurrentProfile(job_e) : job_e;
}

// The lifts of this print are recorded for the job line playing; one left by an earlier
// print, or by the cut a restore takes up (its plan carries it), says nothing of this one.
void GCodePlayback::startLiftRecord() {
  if (PersistantPath.find_first_not_of(" \t\n\v\f\r") == std::string::npos) return;
  if (auto st = power_restore::ForgetLift(PersistantPath); !st) {
    modframe::LogLine(Sprintf("[PLBK] cannot remove the lift record: %v", st.error()));
  }
  lib_->LiftRecorder = [this](std::optional<double> lift) {
    const power_restore::LiftRecord record{currentLineNumber_.load(), lift,
                                           lib_->PositionTracker.GetAxisPosition('Z')};
    if (auto st = power_restore::RecordLift(PersistantPath, record); !st) {
      modframe::LogLine(Sprintf("[PLBK] cannot record the nozzle's lift: %v", st.error()));
    }
  };
}

// What a job leaves changed in the motion host and the next print must not inherit: a
// job that ends on G10 leaves it retracted, and the next job's first G11 would feed a
// length no G10 of its own pulled back; one that selects another arc plane would turn
// the next job's arcs. Every print, a restored one too, starts unretracted (with the
// retraction's settings kept) and with arcs in the XY plane, as every estimate does: its
// worker runs each job on a fresh cycle. Refusals (a printer without retraction or arcs)
// are no fault of the job.
void GCodePlayback::resetJobMotionState() {
  lib_->SendUnchecked("SET_RETRACTION");
  lib_->SendUnchecked("G17");
}

common::Status GCodePlayback::onPrintStartRoutine() {
  if (dynamic_cast<gcode_handling::GCodeActionLibProvider*>(parser_.get()) == nullptr) {
    return common::Fail(kStartError, "the parser does not provide G-code actions");
  }
  storage::Storage* store = lib_->Storage;
  zelto_gcode_queue::GCodeQueue& queue = *lib_->GCodeQueue;
  startLiftRecord();
  // The results of these sends are not checked: a motion host without a shaper or a
  // parking move that fails leaves the print as it would be without them.
  const storage::InputShaperType shaper =
      store != nullptr ? store->GetInputShaperType().value_or(storage::InputShaperType{}) : storage::InputShaperType{};
  if (shaper.value != 0) {
    (void)queue.SendLine(Sprintf("SET_INPUT_SHAPER SHAPER_FREQ_X=%f SHAPER_FREQ_Y=%f SHAPER_TYPE_X=%s SHAPER_TYPE_Y=%s",
                                 store->GetInputShaperFreqX().value_or(0), store->GetInputShaperFreqY().value_or(0),
                                 shaper.ToString(), shaper.ToString()));
  } else {
    (void)queue.SendLine("SET_INPUT_SHAPER SHAPER_FREQ_X=0 SHAPER_FREQ_Y=0");
  }
  resetJobMotionState();
  if (recovery_) return onPrintRestoreRoutine();
  if (store != nullptr) {
    store->DisablePreheat();
    (void)store->SaveCurrentLayer(0);
    (void)store->SaveCurrentTool(0);
  }
  resetRequests();
  playLineErrorless("G92 E0");
  playLineErrorless("G90");
  const geometry::Point3D standby = printer_.StandbyPosition;
  (void)queue.SendLine(Sprintf("G0 X%f Y%f F%f", standby.X, standby.Y, printer_.ServicesFeedrate));
  (void)queue.SendLine("DRAV_WAIT_MOVES");
  geometry::Point3D at = standby;
  if (lib_->HWInteractionAPI) {
    if (auto p = lib_->HWInteractionAPI->GetThPosition()) at = *p;
  }
  lib_->PositionTracker.Reset();
  for (const char axis : {'X', 'Y', 'Z', 'E'}) lib_->PositionTracker.SetRelative(axis, false);
  lib_->PositionTracker.SetAxisPosition('X', at.X);
  lib_->PositionTracker.SetAxisPosition('Y', at.Y);
  lib_->PositionTracker.SetAxisPosition('Z', at.Z);
  runActionsErrorless({lib_->SetSpeedMode(lib_->requestedSpeedMode().value == 2)});
  if (!lib_->SetFan("heater_fan extruder_fan", 1)) {
    return common::Fail(kStartError, "cannot override radiator fan during print startup");
  }
  if (auto st = playRestoreLine("DRAVSERVER_ON_PRINT_START"); !st) {
    return common::Fail(common::Errorf(kStartError, "print startup: %w", st.error()));
  }
  reloadCurrentAcceleration();
  return common::Ok();
}

common::Status GCodePlayback::onPrintRestoreRoutine() {
  RecoveryPlan& plan = *recovery_;
  storage::Storage* store = lib_->Storage;
  zelto_gcode_queue::GCodeQueue& queue = *lib_->GCodeQueue;
  if (store != nullptr) (void)store->SaveCurrentLayer(plan.Layer);
  // The plan names the job's tool; its temperatures are keyed by the nozzle that prints
  // it, which the user's swap of tools 0 and 1 exchanges (the swap maps both ways).
  const bool inverted = store != nullptr && store->GetToolhead0InvertedState().value_or(false);
  const auto nozzle = [inverted](int job_tool) { return inverted ? (job_tool + 1) % 2 : job_tool; };
  int tool = nozzle(plan.CurrentTool);
  const bool hotswap = store != nullptr && store->GetHotswapState().value_or(false);
  if (hotswap) {
    // With hot swap the nozzle in the head is the one stored, whatever the plan says; the
    // temperature of the plan's nozzle moves to it, and the tool line names it by the
    // job's number, which the tool change turns back into this nozzle.
    const int in_head = static_cast<int>(store->GetCurrentTool());
    if (auto it = plan.ToolTemperatures.find(tool); it != plan.ToolTemperatures.end() && in_head != tool) {
      plan.ToolTemperatures[in_head] = it->second;
      plan.ToolTemperatures.erase(it);
    }
    tool = in_head;
    plan.CurrentTool = nozzle(in_head);
  }
  // The chamber's air keeps moving while the print warms up again. The fraction is held
  // to 0.4 ... 1.0: a fan is driven by a fraction, whatever the chamber's temperature
  // limit is.
  double recirculation = 0.4;
  if (store != nullptr) {
    if (auto r = store->GetChamberRecirculation()) {
      recirculation = *r;
    } else {
      modframe::LogLine(r.error().Message());
    }
  }
  recirculation = std::clamp(recirculation, 0.4, 1.0);
  (void)queue.SendLine(Sprintf("SET_FAN_SPEED FAN=recirculation SPEED=%f", recirculation));
  (void)queue.SendLine("SET_FAN_SPEED FAN=intake SPEED=0");
  if (mrdq_ != nullptr) RETURN_IF_ERROR(playRestoreLine("_MRDQ_RESTORE"));
  if (store != nullptr) (void)store->SaveCurrentTool(tool);
  resetRequests();
  SetTextExplanation("Восстановление печати");
  if (auto st = restoreTemperatures(); !st) {
    return common::Fail(common::Errorf(kStartError, "restore temperatures: %w", st.error()));
  }
  if (mrdq_ != nullptr) RETURN_IF_ERROR(playRestoreLine(Sprintf("M1105 S%d", plan.MrdqLineType)));
  const std::string tool_line = restoreToolCommand(plan.CurrentTool);
  if (plan.Mode == kRecoveryModeLayer) {
    // The full homing measures tool 1's own Z offset again: the offset is read after it.
    RETURN_IF_ERROR(playRestoreLine("G28"));
    RETURN_IF_ERROR(playRestoreLine(tool_line));
    RETURN_IF_ERROR(playRestoreLine("G1 Z1"));
    // The nozzle stands where the job's Z 1 goes on the plate; the plate stands for the
    // top of the layer below, so that is the job's Z LayerZ + 1.
    plan.Position.Z = plan.LayerZ + 1;
    RETURN_IF_ERROR(sendRestoreCommand(
        Sprintf("SET_KINEMATIC_POSITION Z=%.6f", plan.Position.Z + lib_->CurrentToolOffset().Z)));
  } else {
    // The nozzle stands where the job's Z went out, with the offsets added, and with any
    // lift the printer had made on its own (a pause's park) or the job's travel hop over
    // it. The hop is the job's to take back: the nozzle goes back to it.
    const double at = plan.Position.Z + lib_->CurrentToolOffset().Z + plan.ZLift + plan.ZHop;
    const double lift = std::min(5.0, std::max(0.0, printer_.PrintVolume.MaxZ - at));
    RETURN_IF_ERROR(sendRestoreCommand(Sprintf("SET_KINEMATIC_POSITION Z=%.6f", at)));
    if (lift > 0) {
      RETURN_IF_ERROR(sendRestoreCommand("G91"));
      RETURN_IF_ERROR(sendRestoreCommand(Sprintf("G1 Z%.6f F600", lift)));
      RETURN_IF_ERROR(sendRestoreCommand("G90"));
    }
    RETURN_IF_ERROR(playRestoreLine("G28 X Y"));
    RETURN_IF_ERROR(playRestoreLine(tool_line));
    gcode_handling::GCodeAction clean =
        mrdq_ != nullptr ? mrdq_->ForcePushThroughCleaner() : lib_->PushThroughCleaner(2, 120);
    if (auto st = runRestoreActions({std::move(clean)}); !st) {
      return common::Fail(common::Errorf(kStartError, "clean nozzle after homing: %w", st.error()));
    }
    RETURN_IF_ERROR(playRestoreLine("G90"));
    RETURN_IF_ERROR(playRestoreLine(
        Sprintf("G1 X%.6f Y%.6f F%.3f", plan.Position.X, plan.Position.Y, printer_.ServicesFeedrate)));
    RETURN_IF_ERROR(playRestoreLine(Sprintf("G1 Z%.6f F600", plan.Position.Z + plan.ZHop)));
  }
  // The motion host's E, as the job's next move computes it.
  const double e = motionHostE(plan.Position.E);
  RETURN_IF_ERROR(playRestoreLine(Sprintf("G92 E%.6f", e)));
  RETURN_IF_ERROR(sendRestoreCommand(plan.AbsoluteXYZ ? "G90" : "G91"));
  RETURN_IF_ERROR(sendRestoreCommand(plan.AbsoluteE ? "M82" : "M83"));
  // The tracker takes the job's view at the start line.
  lib_->PositionTracker.Reset();
  for (const char axis : {'X', 'Y', 'Z'}) lib_->PositionTracker.SetRelative(axis, !plan.AbsoluteXYZ);
  lib_->PositionTracker.SetRelative('E', !plan.AbsoluteE);
  lib_->PositionTracker.SetAxisPosition('X', plan.Position.X);
  lib_->PositionTracker.SetAxisPosition('Y', plan.Position.Y);
  lib_->PositionTracker.SetAxisPosition('Z', plan.Position.Z);
  lib_->PositionTracker.SetAxisPosition('E', e);
  runActionsErrorless({lib_->SetSpeedMode(lib_->requestedSpeedMode().value == 2)});
  reloadCurrentAcceleration();
  if (!lib_->SetFan("heater_fan extruder_fan", 1)) {
    return common::Fail(kStartError, "cannot override radiator fan during print recovery");
  }
  // Last, so that no failure of the routine leaves the part fan running: a plain job's
  // fan as its lines set it (a slicer job's restore sets its model fan itself), and the
  // job's speed factor, through the job's own command.
  if (mrdq_ == nullptr && plan.FanSpeed > 0) RETURN_IF_ERROR(sendRestoreCommand(Sprintf("M106 S%f", plan.FanSpeed)));
  if (plan.SpeedFactor != 100) RETURN_IF_ERROR(playRestoreLine(Sprintf("M220 S%f", plan.SpeedFactor)));
  return common::Ok();
}

common::Status GCodePlayback::restoreTemperatures() {
  const RecoveryPlan& plan = *recovery_;
  gcode_handling::ActionsSet steps;
  if (mrdq_ != nullptr) {
    // A slicer job heats the chamber and the bed to its materials' values, not to what
    // the plan stored.
    steps = {mrdq_->UpdateChamerTemperature(),
             gcode_handling::mrdq::commands::createMrdqHeatupActionWithPenalty(mrdq_, true, std::make_shared<bool>(false))};
  } else {
    steps = {lib_->SetBusy(true), lib_->SetExplanation("Восстановление: ожидание нагрева")};
  }
  if (mrdq_ == nullptr && plan.ChamberTemperature > 0) {
    steps.push_back(lib_->CreateGenericHeatupAction("heater_generic chamber",
                                                    static_cast<int>(plan.ChamberTemperature), 10, false));
  }
  if (mrdq_ == nullptr && plan.BedTemperature > 0) {
    steps.push_back(lib_->CreateGenericHeatupAction("heater_bed", static_cast<int>(plan.BedTemperature), 5, false));
  }
  const auto tools = printer_.GetAllTools();
  for (std::size_t i = 0; i < tools.size(); ++i) {
    const auto it = plan.ToolTemperatures.find(static_cast<int>(i));
    if (it == plan.ToolTemperatures.end() || !(it->second > 0)) continue;
    steps.push_back(lib_->SetBusy(true));
    steps.push_back(lib_->SetExplanation(Sprintf("Восстановление: нагрев сопла %d", static_cast<int>(i) + 1)));
    steps.push_back(
        lib_->CreateGenericHeatupAction(tools[i]->GetSectionName(), static_cast<int>(it->second), 5, false));
  }
  auto st = runRestoreActions(std::move(steps));
  // On every way out: no waiting time left open, nothing shown as busy.
  lib_->StopAllTimePenalties();
  ClearState();
  return st;
}

}  // namespace varnod::modules::gcode_player::playback
