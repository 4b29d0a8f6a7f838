/*
 * Turns single touches of a probe's hardware into one combined result per point. A caller opens a
 * session, runs it once per point, pulls the results and then ends it; ending discards whatever
 * was not pulled. Within a run, touches are repeated until enough of them agree within the
 * tolerance, and handlers of "probe:update_results" may correct each touch before it is counted.
 * The open hardware session is the shared state that decides which calls are allowed, and a G-code
 * command error closes it. The request parameters come from the config section, with the command's
 * own values taking precedence.
 */
#include "motionhost/internal/extras/probe/probe.h"

#include <algorithm>
#include <exception>

#include "common/format.h"
#include "motionhost/internal/errors/errors.h"
#include "motionhost/internal/logging/logging.h"
#include "motionhost/internal/reactor/reactor.h"

namespace zelto::probe {

namespace {

using configfile::Above;
using configfile::Default;
using configfile::Min;

// Raised when a session is started while one is open, or run or ended while none is.
common::Error ProbeStateError() {
  return errors::NewCommandError("Internal probe error - start/end probe session mismatch");
}

// A coordinate the vector does not have reads as 0, so a short position never causes an
// out-of-range access.
double At(const std::vector<double>& v, std::size_t i) { return i < v.size() ? v[i] : 0.0; }

}  // namespace

// The keys are the lower-case names of the command parameters GetProbeParams reads, not the config
// options: the option "speed" appears here as "probe_speed".
value::Map ProbeParams::AsMap() const {
  return value::Map{{"probe_speed", ProbeSpeed},
                    {"lift_speed", LiftSpeed},
                    {"samples", Samples},
                    {"sample_retract_dist", SampleRetractDist},
                    {"samples_tolerance", SamplesTolerance},
                    {"samples_tolerance_retries", SamplesToleranceRetries},
                    {"samples_result", SamplesResult}};
}

// The cast goes sideways from one base class to another, so it succeeds only for a session object
// that also derives from RetractReporting. For others the answer is false and the caller does the
// lift itself.
bool RetractedAfterProbe(homing::ProbeSession& session) {
  auto* r = dynamic_cast<RetractReporting*>(&session);
  return r != nullptr && r->RetractedAfterProbe();
}

// Returns a copy, so the caller can change it without touching the shared result. A null result
// gives a default record.
ProbeResult ConcreteResult(const ProbeResultPtr& result) {
  if (auto* rec = dynamic_cast<const ProbeResult*>(result.get())) return *rec;
  ProbeResult r;
  if (result) r.BedZ = result->GetBedZ();
  return r;
}

ProbeResultPtr ResultValue(const ProbeResult& record) { return std::make_shared<const ProbeResult>(record); }

common::Result<ProbeOffsetsHelper> ProbeOffsetsHelper::New(const configfile::ConfigWrapper& config) {
  ProbeOffsetsHelper h;
  h.x_offset_ = TRY(config.GetFloat("x_offset", Default(0.0)));
  h.y_offset_ = TRY(config.GetFloat("y_offset", Default(0.0)));
  // Read without a default, unlike X and Y: the section has to state the Z offset.
  h.z_offset_ = TRY(config.GetFloat("z_offset"));
  return h;
}

common::Result<std::shared_ptr<ProbeParameterHelper>> ProbeParameterHelper::New(
    const configfile::ConfigWrapper& config) {
  // The constructor is private, which rules out std::make_shared here.
  std::shared_ptr<ProbeParameterHelper> h(new ProbeParameterHelper());
  auto gobj = TRY(config.GetPrinter()->LookupObject("gcode"));
  auto* gcode = dynamic_cast<gcode::GCodeDispatch*>(gobj.get());
  if (gcode == nullptr) return common::Fail(errors::NewConfigError("Internal error: gcode object has wrong type"));
  // A command without parameters stands in when GetProbeParams gets a null command. Each lookup
  // then falls back to the configured value, and one code path serves both cases.
  h->dummy_gcmd_ = std::make_shared<gcode::GCodeCommand>(gcode->CreateGcodeCommand("", "", {}));
  h->speed_ = TRY(config.GetFloat("speed", Default(5.0), Above(0.0)));
  // Must follow the reading of speed, which is its default: with speed 8 and no lift_speed, lifts
  // also run at 8.
  h->lift_speed_ = TRY(config.GetFloat("lift_speed", Default(h->speed_), Above(0.0)));
  h->sample_count_ = TRY(config.GetInt("samples", Default(1), Min(1)));
  h->sample_retract_dist_ = TRY(config.GetFloat("sample_retract_dist", Default(2.0), Above(0.0)));
  h->samples_result_ = TRY(config.GetChoice("samples_result", {{"median", "median"}, {"average", "average"}},
                                            Default("average")));
  h->samples_tolerance_ = TRY(config.GetFloat("samples_tolerance", Default(0.1), Min(0.0)));
  h->samples_retries_ = TRY(config.GetInt("samples_tolerance_retries", Default(0), Min(0)));
  return h;
}

common::Result<ProbeParams> ProbeParameterHelper::GetProbeParams(gcode::GCodeCommand* gcmd) const {
  const gcode::GCodeCommand& g = gcmd != nullptr ? *gcmd : *dummy_gcmd_;
  ProbeParams p;
  p.ProbeSpeed = TRY(g.GetFloatDefault("PROBE_SPEED", speed_, {gcode::Above(0.)}));
  // Falls back to the configured lift speed and not to this command's PROBE_SPEED, so
  // PROBE_SPEED=10 alone leaves the lifts as configured.
  p.LiftSpeed = TRY(g.GetFloatDefault("LIFT_SPEED", lift_speed_, {gcode::Above(0.)}));
  p.Samples = static_cast<int>(TRY(g.GetIntOpts("SAMPLES", sample_count_, true, {gcode::Min(1)})));
  p.SampleRetractDist = TRY(g.GetFloatDefault("SAMPLE_RETRACT_DIST", sample_retract_dist_, {gcode::Above(0.)}));
  p.SamplesTolerance = TRY(g.GetFloatDefault("SAMPLES_TOLERANCE", samples_tolerance_, {gcode::Min(0.)}));
  p.SamplesToleranceRetries =
      static_cast<int>(TRY(g.GetIntOpts("SAMPLES_TOLERANCE_RETRIES", samples_retries_, true, {gcode::Min(0)})));
  p.SamplesResult = g.GetDefault("SAMPLES_RESULT", samples_result_);
  return p;
}

// ---- Sample averaging -------------------------------------------------------------

std::shared_ptr<SampleAveragingHelper> SampleAveragingHelper::New(const configfile::ConfigWrapper& config,
                                                                  std::shared_ptr<ProbeParameterHelper> params,
                                                                  StartSessionFn start_session) {
  std::shared_ptr<SampleAveragingHelper> h(new SampleAveragingHelper());
  h->printer_ = config.GetPrinter();
  h->param_helper_ = std::move(params);
  h->start_session_ = std::move(start_session);
  // The event handler holds a weak pointer so that the registration does not keep the helper
  // alive. Once the helper is gone, the handler does nothing.
  std::weak_ptr<SampleAveragingHelper> weak = h;
  h->printer_->RegisterEventHandler("gcode:command_error",
                                    [weak](std::span<const value::Value>) -> common::Result<value::Value> {
                                      if (auto self = weak.lock()) self->HandleCommandError();
                                      return common::Result<value::Value>(std::in_place);
                                    });
  return h;
}

// Allows one session at a time and hands out the helper itself as that session. If the hardware
// session fails to open, TRY returns before the assignment, so the helper stays closed and a later
// start can succeed.
common::Result<ProbeSessionPtr> SampleAveragingHelper::StartProbeSession(gcode::GCodeCommand& gcmd) {
  if (hw_session_) return common::Fail(ProbeStateError());
  hw_session_ = TRY(start_session_(gcmd));
  results_.clear();
  return ProbeSessionPtr(shared_from_this());
}

common::Status SampleAveragingHelper::EndProbeSession() {
  if (!hw_session_) return common::Fail(ProbeStateError());
  // Taken out of the member before the hardware is told to end. Even if that call fails, the
  // helper already counts as closed and accepts a new start.
  HardwareProbeSessionPtr hw = std::move(hw_session_);
  hw_session_.reset();
  results_.clear();
  return hw->EndProbeSession();
}

// Hands over the results gathered since the session began or since the last pull. The list is
// emptied, so pulling twice does not deliver a point twice.
std::vector<ProbeResultPtr> SampleAveragingHelper::PullProbedResults() {
  std::vector<ProbeResultPtr> out;
  for (const auto& r : results_) out.push_back(ResultValue(r));
  results_.clear();
  return out;
}

// The probe:: prefix is needed: inside the class the plain name finds this member, not the free
// function that takes a session.
bool SampleAveragingHelper::RetractedAfterProbe() { return hw_session_ && probe::RetractedAfterProbe(*hw_session_); }

// Closes a session that a failed command left open; otherwise the next StartProbeSession would be
// refused. Errors and exceptions are logged and go no further, since a command error is already
// being handled.
void SampleAveragingHelper::HandleCommandError() {
  if (!hw_session_) return;
  try {
    auto st = EndProbeSession();
    if (!st) {
      logging::Exceptionf("Multi-probe end");
      logging::Errorf("%s", st.error().Message());
    }
  } catch (...) {
    logging::Exceptionf("Multi-probe end");
    logging::Errorf("%s", common::ErrorFromException(std::current_exception()).Message());
  }
}

// Makes one touch and returns its record after the event handlers have had their say. RunProbe has
// already checked that a hardware session is open.
common::Result<ProbeResult> SampleAveragingHelper::ProbeOnce(gcode::GCodeCommand& gcmd) {
  auto thobj = TRY(printer_->LookupObject("toolhead"));
  auto* status = dynamic_cast<configfile::StatusProvider*>(thobj.get());
  if (status == nullptr) return common::Fail(errors::NewConfigError("Internal error: toolhead object has wrong type"));
  const value::Value st = status->GetStatus(printer_->GetReactor()->Monotonic());
  const value::Value* homed = st.Find("homed_axes");
  // A missing or non-text "homed_axes" becomes an empty string, which counts as Z not homed.
  const std::string axes = homed != nullptr && homed->IsText() ? homed->AsText() : std::string();
  if (axes.find('z') == std::string::npos) return common::Fail(errors::NewCommandError("Must home before probe"));
  auto run = hw_session_->RunProbe(gcmd);
  if (!run) {
    // The error stays what it was raised as: the error catalogue classifies it by its
    // format, which a copy of its text would lose. The hint wraps it.
    const std::string& text = run.error().Message();
    // Only a command error that mentions the endstop timeout gets the hint; other errors are
    // passed on as they are.
    if (!run.error().Is(errors::kCommandError) || text.find("Timeout during endstop homing") == std::string::npos) {
      return common::Fail(run.error());
    }
    return common::Fail(
        common::Error::Make(errors::kCommandError, text + kNoTriggerHint, run.error(), nullptr, "", {}));
  }
  const std::vector<ProbeResultPtr> pulled = hw_session_->PullProbedResults();
  if (pulled.empty()) return common::Fail(errors::NewCommandError("Probe returned no results"));
  auto arg = std::make_shared<UpdateResults>();
  // Handlers get a list holding a copy of the first result. The list is shared through the event
  // argument, so a replacement made by a handler is seen here afterwards.
  arg->results = {ResultValue(ConcreteResult(pulled.front()))};
  const value::Value args[] = {value::Value::Object(arg)};
  printer_->SendEvent("probe:update_results", args);
  // Should a handler have emptied the list, the hardware's own result is used.
  ProbeResult epos = ConcreteResult(arg->results.empty() ? pulled.front() : arg->results.front());
  // Homing needs the position but not the message for each touch, so G28 returns before the
  // report.
  if (gcmd.GetCommand() == "G28") return epos;
  auto gobj = TRY(printer_->LookupObject("gcode"));
  auto* gcode = dynamic_cast<gcode::GCodeDispatch*>(gobj.get());
  if (gcode == nullptr) return common::Fail(errors::NewConfigError("Internal error: gcode object has wrong type"));
  gcode->RespondInfo(common::Sprintf("probe: at %.3f,%.3f bed will contact at z=%.6f", epos.BedX, epos.BedY, epos.BedZ));
  return epos;
}

// Measures one point and stores one result. The result is stored only at the end, so a touch, lift
// or tolerance failure adds nothing to the list.
common::Status SampleAveragingHelper::RunProbe(gcode::GCodeCommand& gcmd) {
  if (!hw_session_) return common::Fail(ProbeStateError());
  const ProbeParams params = TRY(param_helper_->GetProbeParams(&gcmd));
  auto thobj = TRY(printer_->LookupObject("toolhead"));
  auto toolhead = TRY(manual_probe::AsManualProbeToolHead(thobj));
  // The XY at the start is kept so that each lift also brings the tool back to the same spot.
  const std::vector<double> start = toolhead->GetPosition();
  const double start_x = At(start, 0), start_y = At(start, 1);
  std::vector<ProbeResult> positions;
  int retries = 0;
  while (static_cast<int>(positions.size()) < params.Samples) {
    positions.push_back(TRY(ProbeOnce(gcmd)));
    // The spread is checked after each touch, so a bad set is given up early. With a tolerance of
    // 0.1, heights 1.00, 1.05 and 1.12 spread by 0.12 and start the point over; a spread of
    // exactly the tolerance passes. A single touch has spread 0.
    const auto [lo, hi] = std::minmax_element(positions.begin(), positions.end(),
                                              [](const auto& a, const auto& b) { return a.BedZ < b.BedZ; });
    if (hi->BedZ - lo->BedZ > params.SamplesTolerance) {
      // With 0 retries the first excessive spread fails the point. The count covers the whole
      // point and is not reset when the touches are cleared.
      if (retries >= params.SamplesToleranceRetries) {
        return common::Fail(errors::NewCommandError("Probe samples exceed samples_tolerance"));
      }
      gcmd.RespondInfo("Probe samples exceed tolerance. Retrying...");
      ++retries;
      // Drops the good touches along with the bad one, and ends the validity of lo and hi. The
      // count is now below Samples, so the lift below also happens before a retry.
      positions.clear();
    }
    // No lift follows the last touch; moving away from there is left to the caller.
    if (static_cast<int>(positions.size()) < params.Samples && !probe::RetractedAfterProbe(*hw_session_)) {
      const double z = At(toolhead->GetPosition(), 2);
      RETURN_IF_ERROR(toolhead->ManualMove({start_x, start_y, z + params.SampleRetractDist}, params.LiftSpeed));
    }
  }
  results_.push_back(CalcProbeZAverage(positions, params.SamplesResult));
  return common::Ok();
}

ProbeResult CalcProbeZAverage(const std::vector<ProbeResult>& results, const std::string& method) {
  if (method == "median") {
    std::vector<ProbeResult> sorted = results;
    // Stable: records of equal height keep their order.
    std::stable_sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.BedZ < b.BedZ; });
    const std::size_t n = sorted.size();
    if (n % 2 == 1) return sorted[n / 2];
    // An even count has no middle record, so the two middle ones are averaged in all their fields.
    // Heights 1, 2, 3 and 10 give 2.5, where the plain mean would be 4.
    return CalcProbeZAverage({sorted[n / 2 - 1], sorted[n / 2]}, "average");
  }
  double sum[6] = {0, 0, 0, 0, 0, 0};
  for (const auto& r : results) {
    sum[0] += r.BedX;
    sum[1] += r.BedY;
    sum[2] += r.BedZ;
    sum[3] += r.TestX;
    sum[4] += r.TestY;
    sum[5] += r.TestZ;
  }
  const double inv = 1.0 / static_cast<double>(results.size());
  return ProbeResult(sum[0] * inv, sum[1] * inv, sum[2] * inv, sum[3] * inv, sum[4] * inv, sum[5] * inv);
}

// Pulls before ending, because ending a SampleAveragingHelper session clears its results. On an
// early error return the session is not ended here; that helper does it when "gcode:command_error"
// arrives.
common::Result<ProbeResult> RunSingleProbe(Probe& probe, gcode::GCodeCommand& gcmd) {
  ProbeSessionPtr session = TRY(probe.StartProbeSession(gcmd));
  RETURN_IF_ERROR(session->RunProbe(gcmd));
  const std::vector<ProbeResultPtr> results = session->PullProbedResults();
  if (results.empty()) return common::Fail(errors::NewCommandError("Probe returned no results"));
  const ProbeResult pos = ConcreteResult(results.front());
  RETURN_IF_ERROR(session->EndProbeSession());
  return pos;
}

}  // namespace zelto::probe
