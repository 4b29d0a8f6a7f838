/*
 * Runs a load cell probe's side of a probing run that the board paces. New gathers the engine, the
 * trigger's ids and the steppers from a probe that is already built. StartSession then settles the
 * head, starts the sample collector, takes the sampling hold and tares; EndSession gives the
 * collector and the hold back. The tare is measured on the board, applied to the settings on the
 * host and sent out again. The collector and the hold flag are the state these steps share, and
 * the destructor lets go of a hold that is still set.
 */
#include "motionhost/internal/extras/load_cell_probe/deferred.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

#include "common/format.h"
#include "motionhost/internal/errors/errors.h"
#include "motionhost/internal/extras/load_cell_probe/load_cell_probe.h"
#include "motionhost/internal/extras/trigger_analog/digital_filter.h"
#include "motionhost/internal/logging/logging.h"
#include "motionhost/internal/msgproto/value.h"
#include "motionhost/internal/reactor/reactor.h"
#include "motionhost/internal/toolhead/toolhead.h"

namespace zelto::load_cell_probe {

namespace {

// Separate from the retries in the tare policy, which come from the probe's options.
constexpr int kMcuTareAttempts = 4;
// The head and the load cell settle before a run.
constexpr double kSessionSettle = 0.1;

}  // namespace

// The context keeps plain pointers to the printer, the probe and the board, so the probe has to
// outlive it.
common::Result<std::shared_ptr<DeferredProbeContext>> DeferredProbeContext::New(LoadCellPrinterProbe& probe) {
  auto* printer = probe.GetPrinter();
  auto obj = TRY(printer->LookupObject("toolhead"));
  auto th = std::dynamic_pointer_cast<toolhead::ToolHead>(obj);
  if (!th || !th->GetKinematics()) {
    return common::Fail(errors::NewConfigError("Internal error: toolhead object has wrong type"));
  }
  // The constructor is private, which std::make_shared cannot reach.
  std::shared_ptr<DeferredProbeContext> ctx(new DeferredProbeContext());
  ctx->printer_ = printer;
  ctx->probe_ = &probe;
  ctx->mcu_ = probe.GetMcu();
  ctx->ta_oid_ = probe.GetTrigger()->GetOid();
  ctx->trsync_oid_ = probe.GetTrigger()->GetTrsyncOid();
  ctx->mcu_probe_ = probe.GetMCUProbe();
  if (ctx->mcu_probe_) ctx->z_steppers_ = ctx->mcu_probe_->ZSteppers();
  ctx->travel_steppers_ = DeferredTravelSteppers(*th->GetKinematics());
  return ctx;
}

std::array<double, 3> DeferredProbeContext::GetOffsets(gcode::GCodeCommand*) {
  return probe_->GetProbeOffsetsHelper().GetOffsets();
}

common::Result<probe::ProbeParams> DeferredProbeContext::GetProbeParams(gcode::GCodeCommand& gcmd) {
  return probe_->GetParamHelper()->GetProbeParams(&gcmd);
}

double DeferredProbeContext::GetSamplesPerSecond() { return SensorSamplesPerSecond(*probe_->GetLoadCell().GetSensor()); }

common::Result<int> DeferredProbeContext::GetTareSamples(gcode::GCodeCommand& gcmd) {
  return static_cast<int>(TRY(probe_->GetConfigHelper().GetTareSamples(&gcmd)));
}

deferred_probe::TarePolicy DeferredProbeContext::GetTarePolicy() {
  auto gpc = probe_->GetConfigHelper().GetGramsPerCount();
  // Without a grams-per-count value, 0 is passed on and the spread is taken as raw counts.
  return DeferredTarePolicy(probe_->DeferredTareSettle(), probe_->DeferredTareSpread(), probe_->DeferredTareRetries(),
                            gpc ? *gpc : 0);
}

DeferredProbeContext::~DeferredProbeContext() {
  // A destructor is noexcept by default, so an exception that left it would terminate the program.
  try {
    HoldSampling(false);
  } catch (...) {
    logging::Exceptionf("load_cell_probe: releasing the sampling hold failed");
  }
}

// The board's descents stop by the load cell's samples: from the start of a run to its
// end the board keeps sampling, whatever becomes of the host's stream.
void DeferredProbeContext::HoldSampling(bool hold) {
  // Asking twice for the same state does nothing, so EndSession followed by the destructor
  // releases the hold once.
  if (hold == holding_sampling_) return;
  auto sensor = probe_->GetLoadCell().GetSensor();
  // A sensor without this interface is not told anything; only the flag changes.
  if (auto* holder = dynamic_cast<load_cell::SamplingHoldSensor*>(sensor.get())) holder->HoldSampling(hold);
  // Set last, so that if the release throws, the flag still says held and the next call tries
  // again.
  holding_sampling_ = hold;
}

std::optional<std::string> DeferredProbeContext::NameReason(int code) {
  // The engine is configured with the trigger's error reason, so the board's error
  // codes are the trigger's.
  if (code < trigger_analog::kErrorReason || code >= deferred_probe::DPReasonExpire) return std::nullopt;
  return probe_->GetTrigger()->ErrorText(code);
}

common::Status DeferredProbeContext::StartSession(gcode::GCodeCommand& gcmd) {
  // Checked before anything is started, so this failure has nothing to undo.
  if (!probe_->GetLoadCell().IsCalibrated()) return common::Fail(errors::NewCommandError("Load Cell not calibrated"));
  LoadCellProbingMove& move = probe_->GetProbingMove();
  auto th = TRY(move.Toolhead());
  // Queued moves must end first, or the settling time would run while the head is still moving.
  th->WaitMoves();
  if (!mcu_->IsFileOutput()) {
    reactor::Reactor* r = printer_->GetReactor();
    r->Pause(r->Monotonic() + kSessionSettle);
  }
  // The collector has to exist before the tare, which hands it to RunBoardTare.
  collector_ = move.StartCollector(*th);
  HoldSampling(true);
  auto st = Tare(gcmd);
  if (st) return common::Ok();
  // Undo the start in full, so that Collecting() is false again. The collector's own result is
  // dropped, because the tare's failure is the one to report.
  collector_->StopCollecting();
  collector_.reset();
  HoldSampling(false);
  // Command errors, such as spent attempts or a filter that could not be sent, become an abort;
  // other kinds are returned unchanged.
  if (st.error().Is(errors::kCommandError)) {
    return common::Fail(deferred_probe::NewAbort("MCU tare did not complete: %s", st.error().Message()));
  }
  return st;
}

common::Status DeferredProbeContext::Tare(gcode::GCodeCommand& gcmd) {
  const int n = TRY(GetTareSamples(gcmd));
  LoadCellProbingMove& move = probe_->GetProbingMove();
  auto counts = move.RunBoardTare(n, collector_, kMcuTareAttempts);
  const auto& trigger = probe_->GetTrigger();
  // The call can fail, or succeed without a count; both end in the error report below.
  if (counts && counts->has_value()) {
    // The new settings must be in place on the host before they are sent, or the board would get
    // the old ones.
    RETURN_IF_ERROR(move.ApplyTareSettings(gcmd, static_cast<double>(**counts)));
    return SendTriggerSettings();
  }
  std::string detail = trigger->LastTareErrorOr("no result");
  if (auto state = trigger->QueryTareState()) {
    // With active=1, idx=12 and target=50, the detail ends in "[mcu tare state: active=1
    // idx=12/50]".
    detail = common::Sprintf("%s [mcu tare state: active=%d idx=%d/%d]", detail, msgproto::ParamInt(*state, "active"),
                             msgproto::ParamInt(*state, "idx"), msgproto::ParamInt(*state, "target"));
  }
  return common::Fail(
      errors::NewCommandError("MCU tare did not complete after %d attempts: %s", kMcuTareAttempts, detail));
}

// The trigger keeps its range, threshold and filter on the host until it is armed for
// a host-paced move; the board's engine arms it by itself, so what the tare just set
// goes out now, on the trigger's own queue, ahead of the run.
common::Status DeferredProbeContext::SendTriggerSettings() {
  if (auto st = probe_->GetTrigger()->ResetFilter(); !st) {
    // Wrapped as a command error, which StartSession can turn into an abort.
    return common::Fail(errors::NewCommandError("%s", st.error().Message()));
  }
  return common::Ok();
}

common::Status DeferredProbeContext::EndSession() {
  // Taking the collector out first lets a second call, or one without a session, end in Ok.
  auto collector = std::move(collector_);
  collector_.reset();
  // Released before the sensor errors are looked at, so a failed run does not keep the hold.
  HoldSampling(false);
  if (!collector) return common::Ok();
  return CheckSensorErrors(collector->StopCollecting());
}

void DeferredProbeContext::LiftTo(double z) {
  auto th = printer_->LookupAs<toolhead::ToolHead>("toolhead");
  if (!th) return;
  auto params = probe_->GetParamHelper()->GetProbeParams(nullptr);
  if (!params) return;
  (void)th->ManualMove({std::nullopt, std::nullopt, z}, params->LiftSpeed);
}

deferred_probe::TarePolicy DeferredTarePolicy(double settle, double spread_grams, int retries, double grams_per_count) {
  deferred_probe::TarePolicy p;
  p.Settle = settle;
  p.Retries = retries;
  // A spread of 60 grams at 0.02 grams per count gives 3000 counts. With 0 grams per count it
  // stays 60, and 60.7 is cut to 60.
  p.SpreadLimit = grams_per_count > 0 ? static_cast<int>(std::round(spread_grams / grams_per_count))
                                      : static_cast<int>(std::trunc(spread_grams));
  return p;
}

std::vector<deferred_probe::Stepper> DeferredTravelSteppers(kinematics::Kinematics& kin) {
  std::vector<deferred_probe::Stepper> out;
  for (const auto& st : kin.GetSteppers()) {
    // One test covers both axes, so a CoreXY motor, active on X and on Y, is added once.
    if (!st || !(st->IsActiveAxis('x') || st->IsActiveAxis('y'))) continue;
    if (std::find(out.begin(), out.end(), st) == out.end()) out.push_back(st);
  }
  return out;
}

}  // namespace zelto::load_cell_probe
