/*
 * Runs a probe tap or a whole probe point, on the board or paced by the host, and holds the
 * results until the caller pulls them. Both RunProbe methods try the board first when DEFERRED is
 * 1 and the probe offers a context; they share RunDeferredTap, and SortDeferredError decides
 * whether its failure ends the command or lets the host path run. TapSession's host path is a
 * single TappingMove tap, while DeferredProbeSession goes through the averaging helper with
 * DEFERRED forced to 0. Each session has its own results_, which pulling or ending empties, and a
 * retracted_after_ flag for the latest run.
 */
#include "motionhost/internal/extras/load_cell_probe/sessions.h"

#include <algorithm>

#include "common/format.h"
#include "motionhost/internal/errors/errors.h"
#include "motionhost/internal/gcode/dispatch.h"
#include "motionhost/internal/logging/logging.h"
#include "motionhost/internal/toolhead/toolhead.h"

namespace zelto::load_cell_probe {

namespace {

// The deferred session's own retract when the command asks for none.
constexpr double kDefaultDeferredRetract = 3;
// Floor of the travel height given to the deferred session: a nozzle at Z 0.2 with a retract
// distance of 0 still gets 1.0.
constexpr double kMinTravelHeight = 1.0;

// The command's parameters, with `overrides` laid over them, as a new nameless command.
common::Result<gcode::GCodeCommand> CopyCommand(printer::Printer* printer, const gcode::GCodeCommand& gcmd,
                                                const gcode::Params& overrides) {
  auto gcode = printer->LookupAs<gcode::GCodeDispatch>("gcode");
  if (!gcode) return common::Fail(errors::NewConfigError("Internal error: gcode object has wrong type"));
  // Works on a copy, so the overrides never reach the caller's command. On a shared key the
  // override wins: SAMPLES=5 with the single-tap overrides becomes SAMPLES=1.
  gcode::Params params = gcmd.GetCommandParameters();
  for (const auto& [k, v] : overrides) params[k] = v;
  return gcode->CreateGcodeCommand("", "", std::move(params));
}

// A deferred run's failure as the command sees it: an Abort goes on host-paced
// (nothing returned), the others fail the command.
std::optional<common::Error> SortDeferredError(const common::Error& err, const char* not_used, const char* crashed) {
  if (err.Is(kDeferredAbort)) {
    logging::Infof(not_used, err.Message());
    return std::nullopt;
  }
  if (err.Is(deferred_probe::kError)) return errors::NewCommandError("deferred probe failed: %s", err.Message());
  if (err.Is(errors::kCommandError)) return err;
  // An error of any other kind is unexpected here, so it is logged before it is wrapped;
  // deferred-probe and command errors are returned without a log entry.
  logging::Exceptionf("%s", crashed);
  return errors::NewCommandError("deferred probe failed: %s", err.Message());
}

}  // namespace

common::Result<bool> DeferredRequested(const gcode::GCodeCommand& gcmd) {
  return TRY(gcmd.GetIntOpts("DEFERRED", 1, true, {gcode::Min(0), gcode::Max(1)})) == 1;
}

// ---- TapSession ------------------------------------------------------------------------

common::Status TapSession::RunProbe(gcode::GCodeCommand& gcmd) {
  // Reset before anything can fail, so a failed tap does not leave the flag of the tap before it.
  retracted_after_ = false;
  if (TRY(DeferredRequested(gcmd))) {
    if (auto ctx = probe_.GetDeferredContext()) {
      auto r = RunDeferredTap(ctx, gcmd, true);
      if (r) {
        retracted_after_ = true;
        results_.push_back(*r);
        return common::Ok();
      }
      // For an Abort `err` is empty and control drops out of the block to the host tap below; any
      // other failure returns here, with no second attempt on the host.
      if (auto err = SortDeferredError(r.error(), "load_cell_probe: deferred tap not used: %s",
                                       "load_cell_probe: deferred tap crashed")) {
        return common::Fail(*err);
      }
    }
  }
  const auto pos = TRY(tapping_move_.RunTap(gcmd));
  retracted_after_ = tapping_move_.GetLastRetract() > 0;
  const auto off = offsets_.GetOffsets();
  results_.push_back(manual_probe::CreateProbeResult({pos[0], pos[1], pos[2]}, off[0], off[1], off[2]));
  return common::Ok();
}

std::vector<probe::ProbeResultPtr> TapSession::PullProbedResults() {
  std::vector<probe::ProbeResultPtr> out;
  for (const auto& r : results_) out.push_back(probe::ResultValue(r));
  results_.clear();
  return out;
}

common::Status TapSession::EndProbeSession() {
  results_.clear();
  return common::Ok();
}

common::Result<manual_probe::ProbeResult> TapSession::RunDeferredTap(const deferred_probe::ContextPtr& ctx,
                                                                    gcode::GCodeCommand& gcmd, bool single_tap) {
  const probe::ProbeParams params = TRY(params_->GetProbeParams(&gcmd));
  auto obj = TRY(printer_->LookupObject("toolhead"));
  auto toolhead = std::dynamic_pointer_cast<toolhead::ToolHead>(obj);
  if (!toolhead) return common::Fail(errors::NewConfigError("Internal error: toolhead object has wrong type"));
  std::vector<double> pos = toolhead->GetPosition();
  // Pads a shorter position with zeros, so that the reads of pos[0] to pos[2] below stay in range.
  pos.resize(std::max<std::size_t>(pos.size(), 3), 0.0);
  const auto off = offsets_.GetOffsets();
  gcode::Params overrides;
  // One tap each: the averaging helper applies the samples across taps.
  if (single_tap) overrides = {{"SAMPLES", "1"}, {"SAMPLES_TOLERANCE", "0"}, {"SAMPLES_TOLERANCE_RETRIES", "0"}};
  auto command = TRY(CopyCommand(printer_, gcmd, overrides));
  // The probe's position above the nozzle; the session turns it back into the nozzle's.
  const deferred_probe::Path path = {{pos[0] + off[0], pos[1] + off[1]}};
  // The highest of the three wins, so the travel never starts below the current Z: Z 10 with a
  // retract of 2 gives 10, Z 0.4 with the same retract gives 2.
  const double hmz = std::max({pos[2], params.SampleRetractDist, kMinTravelHeight});
  auto session = TRY(deferred_probe::NewDeferredTapSession(*printer_, ctx, command, hmz, params.LiftSpeed,
                                                           params.SampleRetractDist));
  const auto points = TRY(session->Run(path));
  // The path has one point, so only the first entry matters. Past this check front() is valid and
  // `taps` holds at least one tap, which the averaging below relies on.
  if (points.empty() || points.front().empty()) {
    return common::Fail(deferred_probe::NewError("deferred probe returned no samples"));
  }
  // A point the board tapped again combines its latest taps, the ones that agreed.
  const auto& taps = points.front();
  // With 5 taps and Samples 3 the last 3 are kept; with 2 taps and Samples 3 both are. `params`
  // was read from the caller's command, not the overridden copy, so a single tap has to force 1
  // here. The inner max keeps the count at 1 or more before the cast to an unsigned type.
  const std::size_t keep = std::min(taps.size(), static_cast<std::size_t>(std::max(single_tap ? 1 : params.Samples, 1)));
  const std::vector<manual_probe::ProbeResult> agreed(taps.end() - static_cast<std::ptrdiff_t>(keep), taps.end());
  const manual_probe::ProbeResult combined = probe::CalcProbeZAverage(agreed, params.SamplesResult);
  // Records the outcome in the shared TappingMove, so its status covers board taps as well. A
  // SampleRetractDist of 0 is noted as 3, the distance of the session's own retract.
  tapping_move_.NoteZResult(combined.TestZ);
  tapping_move_.NoteRetract(params.SampleRetractDist != 0 ? params.SampleRetractDist : kDefaultDeferredRetract);
  retracted_after_ = true;
  return combined;
}

// ---- DeferredProbeSession --------------------------------------------------------------

probe::ProbeSessionPtr DeferredProbeSession::StartProbeSession() {
  results_.clear();
  retracted_after_ = false;
  return shared_from_this();
}

void DeferredProbeSession::RespondInfo(const std::string& text) {
  if (auto gcode = printer_->LookupAs<gcode::GCodeDispatch>("gcode")) gcode->RespondInfo(text, true);
}

common::Status DeferredProbeSession::RunProbe(gcode::GCodeCommand& gcmd) {
  retracted_after_ = false;
  if (TRY(DeferredRequested(gcmd))) {
    if (auto ctx = probe_.GetDeferredContext()) {
      // Passing false keeps the command's own sample settings, so the board does all taps of the
      // point and one combined result comes back.
      auto r = tap_session_->RunDeferredTap(ctx, gcmd, false);
      if (r) {
        retracted_after_ = true;
        // The event carries the shared object itself, so a handler can adjust the result in place.
        // The code therefore reads the result back after the event, and uses the original one if a
        // handler emptied the list.
        auto arg = std::make_shared<probe::UpdateResults>();
        arg->results = {probe::ResultValue(*r)};
        const value::Value args[] = {value::Value::Object(arg)};
        (void)printer_->SendEvent("probe:update_results", args);
        const manual_probe::ProbeResult res = probe::ConcreteResult(arg->results.empty() ? probe::ResultValue(*r)
                                                                                          : arg->results.front());
        // Homing prints no contact line, but its result is stored like the others.
        if (gcmd.GetCommand() != "G28") {
          RespondInfo(common::Sprintf("probe: at %.3f,%.3f bed will contact at z=%.6f", res.BedX, res.BedY, res.BedZ));
        }
        results_.push_back(res);
        return common::Ok();
      }
      if (auto err = SortDeferredError(r.error(), "load_cell_probe: deferred point not used: %s",
                                       "load_cell_probe: deferred point crashed")) {
        return common::Fail(*err);
      }
    }
  }
  // Reached when DEFERRED is 0, when there is no context, or after an Abort from the board.
  results_.push_back(TRY(RunHostPaced(gcmd)));
  return common::Ok();
}

common::Result<manual_probe::ProbeResult> DeferredProbeSession::RunHostPaced(gcode::GCodeCommand& gcmd) {
  // Host taps only, whatever the tap session could do.
  auto command = TRY(CopyCommand(printer_, gcmd, {{"DEFERRED", "0"}}));
  (void)TRY(host_helper_->StartProbeSession(command));
  RETURN_IF_ERROR(host_helper_->RunProbe(command));
  // The result and the retract flag are both taken while the helper's session is still open, and
  // it is ended last. Only the first pulled result counts, as one point was probed.
  const auto pulled = host_helper_->PullProbedResults();
  if (pulled.empty()) return common::Fail(errors::NewCommandError("host paced probe returned no result"));
  const manual_probe::ProbeResult res = probe::ConcreteResult(pulled.front());
  retracted_after_ = host_helper_->RetractedAfterProbe();
  RETURN_IF_ERROR(host_helper_->EndProbeSession());
  return res;
}

// Hands the results over once: a second pull with no probe in between returns an empty list.
std::vector<probe::ProbeResultPtr> DeferredProbeSession::PullProbedResults() {
  std::vector<probe::ProbeResultPtr> out;
  for (const auto& r : results_) out.push_back(probe::ResultValue(r));
  results_.clear();
  return out;
}

common::Status DeferredProbeSession::EndProbeSession() {
  results_.clear();
  return common::Ok();
}

}  // namespace zelto::load_cell_probe
