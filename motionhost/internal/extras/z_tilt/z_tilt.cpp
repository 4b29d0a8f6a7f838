/*
 * Turns probed bed heights into one height per Z motor and has the motors moved by them.
 * ZTilt::New reads the section, builds the probe, retry and adjustment helpers, and registers
 * Z_TILT_ADJUST and two API endpoints. On the command's road CmdZTiltAdjust starts the probing,
 * the probe helper hands its results to ProbeFinalize, and the verdict returned from there says
 * whether the pass must be repeated. The finalizer endpoint calls ProbeFinalize itself with the
 * caller's points and leaves out the retry check. Both endpoints hold the G-code mutex during the
 * adjustment, and the registered callbacks refer to the module weakly, so none of them keeps it
 * alive.
 */
#include "motionhost/internal/extras/z_tilt/z_tilt.h"

#include "common/format.h"
#include "motionhost/internal/errors/errors.h"
#include "motionhost/internal/logging/logging.h"
#include "motionhost/internal/mathutil/mathutil.h"
#include "motionhost/internal/printer/printer.h"

namespace zelto::z_tilt {

namespace {

using configfile::Above;
using configfile::Default;

// The retry check judges the spread of these probed heights, not that of the heights worked out
// for the motors.
std::vector<double> BedZs(const std::vector<ProbeResult>& results) {
  std::vector<double> out;
  for (const ProbeResult& r : results) out.push_back(r.BedZ);
  return out;
}

// A list of exactly three numbers, or none.
std::optional<std::vector<double>> ThreeNumbers(const value::Value& v) {
  if (!v.IsList() || v.AsList().size() != 3) return std::nullopt;
  std::vector<double> out;
  for (const value::Value& n : v.AsList()) {
    if (!n.IsNumber()) return std::nullopt;
    out.push_back(n.AsNumber());
  }
  return out;
}

// Command parameters from request values: numbers in their shortest form, text as it
// is, true and false as such.
gcode::Params ExecuteParameters(const value::Value& params) {
  gcode::Params out;
  // A request without "params" arrives here as an empty value and gives no parameters, so the
  // command falls back on the section's retry settings.
  if (!params.IsMap()) return out;
  for (const auto& [key, v] : params.AsMap()) {
    if (v.IsText()) {
      out[key] = v.AsText();
    } else if (v.IsBool()) {
      out[key] = v.AsBool() ? "true" : "false";
    } else {
      out[key] = common::Sprintf("%v", v);
    }
  }
  return out;
}

}  // namespace

common::Result<std::vector<std::pair<double, double>>> ReadPairs(const configfile::ConfigWrapper& config,
                                                                 const std::string& option) {
  // A mistyped number names its option and section, as every other option's does.
  const configfile::ValueParser number = [option, section = config.GetName()](
                                             const std::string& text) -> common::Result<value::Value> {
    auto f = configfile::ParseFloatText(text);
    if (!f) {
      return common::Fail(errors::NewConfigError("Unable to parse option '%s' in section '%s'", option, section));
    }
    return value::Value(*f);
  };
  // Lines separate the rows and commas the two numbers of a row: "0, 0" above "300, 0" gives (0,
  // 0) and (300, 0). A row of another length is already refused here, with the message that it
  // must have 2 elements.
  const value::Value lists =
      TRY(config.GetLists(option, configfile::Seps({",", "\n"}), configfile::Parser(number), configfile::Count(2)));
  auto wrong = [&] {
    return common::Fail(errors::NewConfigError("Option '%s' in section '%s' has wrong format", option, config.GetName()));
  };
  if (!lists.IsList()) return wrong();
  std::vector<std::pair<double, double>> out;
  for (const value::Value& row : lists.AsList()) {
    if (!row.IsList() || row.AsList().size() != 2 || !row.AsList()[0].IsNumber() || !row.AsList()[1].IsNumber()) {
      return wrong();
    }
    out.emplace_back(row.AsList()[0].AsNumber(), row.AsList()[1].AsNumber());
  }
  return out;
}

common::Result<std::shared_ptr<ZTilt>> ZTilt::New(const configfile::ConfigWrapper& config) {
  std::shared_ptr<ZTilt> zt(new ZTilt());
  zt->printer_ = config.GetPrinter();
  zt->z_positions_ = TRY(ReadPairs(config, "z_positions"));
  zt->retry_helper_ = TRY(RetryHelper::New(config, ""));
  // The probe helper belongs to the module and keeps the callback, so a shared pointer in the
  // callback would form a cycle and neither would ever be freed.
  std::weak_ptr<ZTilt> weak = zt;
  zt->probe_helper_ = TRY(probe::ProbePointsHelper::New(
      config,
      [weak](const std::vector<ProbeResult>& results) -> common::Result<std::string> {
        auto self = weak.lock();
        if (!self) return std::string();
        return self->ProbeFinalize(results, true);
      },
      std::nullopt));
  RETURN_IF_ERROR(zt->probe_helper_->MinimumPoints(2));
  zt->z_status_ = ZAdjustStatus::New(*zt->printer_);
  // Only the expected count is known now. The steppers are looked up at connect, and a mismatch
  // with z_positions shows up there, not here.
  zt->z_helper_ = ZAdjustHelper::New(config, zt->z_positions_.size());
  // No single request may move a motor further than this.
  zt->max_adjust_ = TRY(config.GetFloat("max_adjust", Default(4.0), Above(0.0)));
  zt->gcode_ = std::dynamic_pointer_cast<gcode::GCodeDispatch>(TRY(zt->printer_->LookupObject("gcode")));
  if (!zt->gcode_) return common::Fail(errors::NewConfigError("Internal error: gcode object has wrong type"));
  RETURN_IF_ERROR(zt->gcode_->RegisterCommand(
      "Z_TILT_ADJUST",
      [weak](gcode::GCodeCommand& g) {
        auto self = weak.lock();
        return self ? self->CmdZTiltAdjust(g) : common::Ok();
      },
      {gcode::Desc("Adjust the Z tilt")}));
  auto wh = std::dynamic_pointer_cast<webhooks::WebHooks>(TRY(zt->printer_->LookupObject("webhooks")));
  if (!wh) return common::Fail(errors::NewConfigError("Internal error: webhooks object has wrong type"));
  // Wraps a member function as an endpoint handler, so that both endpoints share the same weak
  // access to the module.
  auto endpoint = [weak](common::Status (ZTilt::*fn)(webhooks::WebRequest&)) -> webhooks::EndpointFunc {
    return [weak, fn](webhooks::WebRequest& req) -> common::Status {
      auto self = weak.lock();
      return self ? ((*self).*fn)(req) : common::Ok();
    };
  };
  // Both move the Z motors.
  RETURN_IF_ERROR(wh->RegisterReactorEndpoint("ztilt/execute", endpoint(&ZTilt::HandleExecute)));
  RETURN_IF_ERROR(wh->RegisterReactorEndpoint("ztilt/finalizer", endpoint(&ZTilt::HandleFinalizer)));
  return zt;
}

common::Status ZTilt::CmdZTiltAdjust(gcode::GCodeCommand& gcmd) {
  // Cleared before anything can fail: a refused RETRIES or a broken probing leaves the status at
  // not applied, even when the previous run had succeeded.
  z_status_->Reset();
  RETURN_IF_ERROR(retry_helper_->Start(gcmd));
  return probe_helper_->StartProbe(gcmd);
}

common::Result<std::string> ZTilt::ProbeFinalize(const std::vector<ProbeResult>& results, bool retry) {
  logging::Infof("Calculating bed tilt with: %s", ProbeResultsText(results));
  std::vector<double> heights;
  // The choice hangs on the number of motors, not of probe points. Four motors need exactly four
  // corner points in the fixed order; two or three take the plane fit with whatever points were
  // probed.
  if (z_positions_.size() == 4) {
    auto four = CalculateFourPointAdjustments(results, z_positions_);
    if (!four) return common::Fail(errors::NewCommandError("%s", four.error().Message()));
    heights = *four;
    logging::Infof("Calculated four-point bed adjustments: %v", heights);
  } else {
    mathutil::Matrix eqs, ans;
    for (const ProbeResult& r : results) {
      // Each point gives one equation, z = z_adjust + x * x_adjust + y * y_adjust. The column
      // order 1, x, y fixes which row of the solution is which.
      eqs.push_back({1.0, r.BedX, r.BedY});
      ans.push_back({r.BedZ});
    }
    const mathutil::Matrix solution = mathutil::SolveLinearEquations(eqs, ans, true);
    if (solution.size() != 3) return common::Fail(errors::NewCommandError("Unable to calculate tilt"));
    const double z_adjust = solution[0][0], x_adjust = solution[1][0], y_adjust = solution[2][0];
    logging::Infof("Calculated bed tilt parameters: x_adjust=%.6f y_adjust=%.6f z_adjust=%.6f", x_adjust, y_adjust,
                   z_adjust);
    // The plane's height at each pivot: with x_adjust 0.001, y_adjust 0 and z_adjust 0.1, a motor
    // at (300, 0) gets 0.4.
    for (const auto& [zx, zy] : z_positions_) heights.push_back(zx * x_adjust + zy * y_adjust + z_adjust);
  }
  // The span is the furthest any motor travels, because AdjustSteppers subtracts the smallest
  // height from all. Heights of 5.0 and 5.3 need a move of 0.3, not of 5.3.
  const double span = SliceMax(heights) - SliceMin(heights);
  if (span > max_adjust_) {
    return common::Fail(errors::NewCommandError("Aborting z_tilt required adjustment %0.6f is greater than max_adjust %0.6f",
                                                span, max_adjust_));
  }
  RETURN_IF_ERROR(z_helper_->AdjustSteppers(heights, probe_helper_->GetLiftSpeed()));
  if (!retry) return std::string();
  // These heights were probed before the adjustment just made. A pass that found too wide a range
  // therefore answers "retry" even if it has levelled the gantry, and the next pass confirms it.
  // An error leaves the applied flag cleared.
  const std::string verdict = TRY(retry_helper_->CheckRetry(BedZs(results)));
  return z_status_->CheckRetryResult(verdict);
}

common::Status ZTilt::HandleExecute(webhooks::WebRequest& req) {
  gcode::GCodeCommand gcmd =
      gcode_->CreateGcodeCommand("Z_TILT_ADJUST", "", ExecuteParameters(req.Params().Find("params") != nullptr
                                                                            ? *req.Params().Find("params")
                                                                            : value::Value()));
  // The run moves the tool head: not in the middle of a G-code command.
  const reactor::MutexPtr mutex = gcode_->GetMutex();
  // The mutex is released by hand, so nothing between here and Unlock may return early; that is
  // why the status is kept and examined afterwards.
  mutex->Lock();
  const common::Status st = CmdZTiltAdjust(gcmd);
  if (!st) {
    // A failed run ends as a failed G-code command does: whoever began something for it
    // (the probe its session) ends it, so the next probing starts afresh.
    (void)printer_->SendEvent("gcode:command_error");
  }
  // Released only after the error event, so a command waiting for the mutex cannot start probing
  // before the failed run's session has ended.
  mutex->Unlock();
  // A failed run is still a normal reply, with the text under "error"; the caller has to look for
  // that key. The finalizer answers its failures as request errors instead.
  if (!st) return req.Send(value::Map{{"error", st.error().Message()}});
  return req.Send(value::Map{});
}

common::Status ZTilt::HandleFinalizer(webhooks::WebRequest& req) {
  const value::Value offset = TRY(req.Get("offset", value::Value(value::List{0, 0, 0})));
  const std::optional<std::vector<double>> off = ThreeNumbers(offset);
  if (!off) return common::Fail(req.Error("offset must have 3 values"));
  const value::Value positions = TRY(req.Get("positions", value::Value(value::List{})));
  if (!positions.IsList()) return common::Fail(req.Error("positions must be a list"));
  // A wrong count is a failed adjustment: the caller must not take it for one.
  if (positions.AsList().size() != 4) {
    return common::Fail(req.Error("need 4 points, got %d - %v", positions.AsList().size(), positions));
  }
  std::vector<ProbeResult> results;
  for (const value::Value& entry : positions.AsList()) {
    const std::optional<std::vector<double>> pos = ThreeNumbers(entry);
    if (!pos) return common::Fail(req.Error("positions must contain three values each"));
    results.push_back(manual_probe::CreateProbeResult(*pos, (*off)[0], (*off)[1], (*off)[2]));
  }
  // The request is fully checked by now, so a malformed one is answered without waiting for a
  // running command.
  const reactor::MutexPtr mutex = gcode_->GetMutex();
  mutex->Lock();
  const common::Result<std::string> done = ProbeFinalize(results, false);
  mutex->Unlock();
  if (!done) return common::Fail(done.error());
  return req.Send(value::Map{});
}

common::Result<configfile::ObjectPtr> LoadConfig(const configfile::ConfigWrapper& config) {
  return TRY(ZTilt::New(config));
}

void Register() { printer::RegisterModule("z_tilt", printer::Module{LoadConfig, nullptr}); }

}  // namespace zelto::z_tilt
