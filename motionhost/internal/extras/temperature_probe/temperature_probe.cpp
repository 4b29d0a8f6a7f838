/*
 * Smooths the readings of a temperature sensor and runs the drift calibration of the eddy-current
 * probe with the same name suffix. CmdCalibrate checks the preconditions, moves to the start and
 * probes; ProbeFinalize takes the probe result, collects a sample and either finishes or has
 * PrepareNextSample arm the next temperature. When the smoothed value reaches it, TempCallback has
 * the reactor run TEMPERATURE_PROBE_NEXT, which probes again. Failures inside ProbeFinalize, an
 * abort and normal completion all end in FinalizeDriftCal. `mu_` guards the temperatures and flags
 * that the sensor callback shares with the commands, and is released before scripts run.
 */
#include "motionhost/internal/extras/temperature_probe/temperature_probe.h"

#include <algorithm>
#include <cmath>

#include "common/format.h"
#include "motionhost/internal/errors/errors.h"
#include "motionhost/internal/extras/heaters/heaters.h"
#include "motionhost/internal/extras/probe/probe.h"
#include "motionhost/internal/extras/probe_eddy_current/eddy_probe.h"
#include "motionhost/internal/extras/probe_eddy_current/toolhead_view.h"
#include "motionhost/internal/logging/logging.h"
#include "motionhost/internal/printer/printer.h"
#include "motionhost/internal/reactor/reactor.h"

namespace zelto::extras::temperature_probe {

namespace {

using configfile::Above;
using configfile::Default;
using configfile::Min;

// "temperature_probe p" gives "p", and "a b c" gives "b c" as the cut is at the first blank. A
// name without a blank gives an empty string.
std::string AfterFirstBlank(const std::string& s) {
  const auto pos = s.find(' ');
  return pos == std::string::npos ? std::string() : s.substr(pos + 1);
}

// Looked up at each use rather than in New, so a missing probe fails the command and not the
// config load. The returned pointer is borrowed: the local handle is gone on return, and the
// printer's own reference has to keep the object alive.
common::Result<probe::Probe*> LookupProbe(configfile::Printer& printer) {
  auto obj = printer.LookupObject("probe");
  if (!obj) return common::Fail(errors::NewCommandError("No probe configured"));
  auto* p = dynamic_cast<probe::Probe*>(obj->get());
  if (p == nullptr) return common::Fail(errors::NewConfigError("Internal error: probe object has wrong type"));
  return p;
}

}  // namespace

common::Result<std::shared_ptr<TemperatureProbe>> TemperatureProbe::New(const configfile::ConfigWrapper& config) {
  std::shared_ptr<TemperatureProbe> t(new TemperatureProbe());
  t->printer_ = config.GetPrinter();
  t->name_ = config.GetName();
  auto gobj = TRY(t->printer_->LookupObject("gcode"));
  t->gcode_ = dynamic_cast<gcode::GCodeDispatch*>(gobj.get());
  if (t->gcode_ == nullptr) return common::Fail(errors::NewConfigError("Internal error: gcode object has wrong type"));
  const auto& fc = config.GetFileConfig();
  // Stays unset when the option is absent, which lets GetSpeeds fall back to the probe's own
  // speeds.
  if (fc.HasOption(t->name_, "speed")) t->speed_ = TRY(config.GetFloat("speed", Above(0.0)));
  t->horizontal_move_z_ = TRY(config.GetFloat("horizontal_move_z", Default(2.0), Above(0.0)));
  t->resting_z_ = TRY(config.GetFloat("resting_z", Default(0.4), Above(0.0)));
  if (fc.HasOption(t->name_, "calibration_position")) {
    t->cal_pos_ = TRY(config.GetFloatList("calibration_position", configfile::Count(3)));
  }
  // The limit is exclusive: 50 itself is refused. When the option is absent the bed heater is left
  // alone throughout the calibration.
  if (fc.HasOption(t->name_, "calibration_bed_temp")) {
    t->cal_bed_temp_ = TRY(config.GetFloat("calibration_bed_temp", Above(50.0)));
  }
  if (fc.HasOption(t->name_, "calibration_extruder_temp")) {
    t->cal_extruder_temp_ = TRY(config.GetFloat("calibration_extruder_temp", Above(50.0)));
  }
  t->cal_extruder_z_ = TRY(config.GetFloat("extruder_heating_z", Default(50.0), Above(0.0)));
  // Stored as a rate per second: a smooth time of 2 s gives 0.5. The lower limit above zero keeps
  // the division finite.
  t->inv_smooth_time_ = 1.0 / TRY(config.GetFloat("smooth_time", Default(2.0), Above(0.0)));
  t->min_temp_ = TRY(config.GetFloat("min_temp", Default(-273.15), Min(-273.15)));
  // Depends on `min_temp_` being read first, as it is the lower limit for this option.
  t->max_temp_ = TRY(config.GetFloat("max_temp", Default(99999999.9), Above(t->min_temp_)));
  auto heaters = TRY(heaters::LoadHeaters(config));
  t->sensor_ = TRY(heaters->SetupSensor(config));
  t->sensor_->SetupMinMax(t->min_temp_, t->max_temp_);
  // The callbacks hold a weak pointer so that they do not keep this object alive; a reading that
  // arrives after it is gone does nothing.
  std::weak_ptr<TemperatureProbe> weak = t;
  t->sensor_->SetupCallback([weak](double read_time, double temp) {
    if (auto self = weak.lock()) self->TempCallback(read_time, temp);
  });
  RETURN_IF_ERROR(heaters->RegisterSensor(config, t));
  const std::string pname = AfterFirstBlank(t->name_);
  // The command handlers capture a plain pointer, so this object must outlive their registrations.
  TemperatureProbe* raw = t.get();
  // The command name is shared by all sections of this kind; the PROBE parameter picks the one
  // whose suffix matches.
  RETURN_IF_ERROR(t->gcode_->RegisterMuxCommand(
      "TEMPERATURE_PROBE_CALIBRATE", "PROBE", pname, [raw](gcode::GCodeCommand& g) { return raw->CmdCalibrate(g); },
      "Calibrate probe temperature drift compensation"));
  RETURN_IF_ERROR(t->gcode_->RegisterMuxCommand(
      "TEMPERATURE_PROBE_ENABLE", "PROBE", pname,
      [raw](gcode::GCodeCommand& g) -> common::Status {
        // Without an eddy probe of the same name there is nothing to switch, and the command
        // succeeds without effect.
        if (!raw->cal_helper_) return common::Ok();
        return raw->cal_helper_->SetEnabled(g);
      },
      "Set adjustment factor applied to drift correction"));
  const std::string eddy_section = "probe_eddy_current " + pname;
  if (config.HasSection(eddy_section)) {
    // Loads the eddy probe now, so its section may come later in the config than this one.
    auto eobj = TRY(t->printer_->LoadObject(config, eddy_section));
    // The helper gets this section's config, so its stored curves live under the temperature
    // probe. It is owned by this object, so a strong pointer in its temperature function would
    // form a cycle that is never freed.
    t->cal_helper_ = TRY(EddyDriftCompensation::New(config, [weak] {
      auto self = weak.lock();
      return self ? self->Smoothed() : 0.0;
    }));
    if (auto eddy = std::dynamic_pointer_cast<probe_eddy_current::PrinterEddyProbe>(eobj)) {
      eddy->RegisterDriftCompensation(t->cal_helper_);
      logging::Infof("%s: registered drift compensation with probe [%s]", t->name_, eddy_section);
    } else {
      logging::Warningf("%s: probe [%s] does not support drift compensation", t->name_, eddy_section);
    }
  } else {
    logging::Infof("%s: No probe named %s configured, thermal drift compensation disabled.", t->name_, pname);
  }
  return t;
}

// Updates the state under `mu_` and decides there whether a sample is due, but leaves the G-code
// work to a reactor callback instead of running it in the sensor's context.
void TemperatureProbe::TempCallback(double read_time, double temp) {
  bool queue = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Exponential smoothing weighted by the elapsed time. With a rate of 0.5, a reading of 30
    // taken 0.3 s after a smoothed 20 moves it by 0.15 * 10 to 21.5. The cap at 1 stops a long gap
    // from overshooting: the new reading is then taken as it is.
    smoothed_ += std::min(inv_smooth_time_ * (read_time - last_temp_read_time_), 1.0) * (temp - smoothed_);
    last_temp_read_time_ = read_time;
    // The extremes follow the smoothed value, so a single noisy reading barely shows in them.
    measured_min_ = std::min(measured_min_, smoothed_);
    measured_max_ = std::max(measured_max_, smoothed_);
    // `auto_queued_` allows one pending callback at a time; without it, each reading above the
    // threshold would queue another until the reactor got to the first.
    if (in_calibration_ && smoothed_ >= next_auto_temp_ && !auto_queued_) {
      auto_queued_ = true;
      queue = true;
    }
  }
  if (!queue) return;
  std::weak_ptr<TemperatureProbe> weak = shared_from_this();
  printer_->GetReactor()->RegisterAsyncCallback([weak](double) -> value::Value {
    auto self = weak.lock();
    if (!self) return {};
    {
      std::lock_guard<std::mutex> lock(self->mu_);
      self->auto_queued_ = false;
      // Checked again because the calibration may have ended, or a manual TEMPERATURE_PROBE_NEXT
      // may have cleared the threshold, between queueing and running.
      if (!self->in_calibration_ || self->smoothed_ < self->next_auto_temp_) return {};
      self->next_auto_temp_ = kNoAutoTemp;
    }
    // Runs with `mu_` released: CmdNext and the functions it reaches lock it again on this thread,
    // and a std::mutex is not recursive.
    auto st = self->gcode_->RunScript("TEMPERATURE_PROBE_NEXT");
    // A failed script is logged and not retried from here, since the threshold has already been
    // cleared.
    if (!st) logging::Errorf("%s: %s", self->name_, st.error().Message());
    return {};
  });
}

// Takes `mu_` itself, so it must not be called by code that already holds it.
double TemperatureProbe::Smoothed() const {
  std::lock_guard<std::mutex> lock(mu_);
  return smoothed_;
}

// The target is the end temperature of a running calibration; FinalizeDriftCal sets it back to 0.
std::pair<double, double> TemperatureProbe::GetTemp(double) {
  std::lock_guard<std::mutex> lock(mu_);
  return {smoothed_, target_temp_};
}

std::pair<bool, std::string> TemperatureProbe::Stats(double) {
  return {false, common::Sprintf("%s: temp=%.1f", name_, Smoothed())};
}

value::Value TemperatureProbe::GetStatus(double) {
  // With the lock held, the smoothed value is read from the member; calling Smoothed() here would
  // deadlock.
  std::lock_guard<std::mutex> lock(mu_);
  return value::Map{{"temperature", smoothed_},
                    {"measured_min_temp", heaters::RoundTemp(measured_min_)},
                    {"measured_max_temp", heaters::RoundTemp(measured_max_)},
                    {"in_calibration", in_calibration_},
                    {"estimated_expansion", total_expansion_},
                    {"compensation_enabled", cal_helper_ != nullptr && cal_helper_->IsEnabled()}};
}

common::Result<TemperatureProbe::Speeds> TemperatureProbe::GetSpeeds() {
  probe::Probe* prb = TRY(LookupProbe(*printer_));
  const probe::ProbeParams params = TRY(prb->GetProbeParams(nullptr));
  // Without a configured speed, travel uses the faster of the two probe speeds: 5 for probing and
  // 10 for lifting give 10.
  const double move = speed_ ? *speed_ : std::max(params.ProbeSpeed, params.LiftSpeed);
  return Speeds{params.LiftSpeed, params.ProbeSpeed, move};
}

// Sends a full coordinate made from the current position with the given axes replaced, so an axis
// left out, the extruder included, stays where it is.
common::Status TemperatureProbe::MoveTo(std::optional<double> x, std::optional<double> y, std::optional<double> z,
                                        double speed) {
  auto toolhead = TRY(probe_eddy_current::LookupEddyToolhead(*printer_));
  std::vector<double> pos = toolhead->GetPosition();
  // The code below writes indexes 0 to 2, so a shorter position has to be refused first.
  if (pos.size() < 3) {
    return common::Fail(errors::NewCommandError("temperature_probe: position has %d axes", static_cast<int>(pos.size())));
  }
  std::vector<std::optional<double>> coord(pos.begin(), pos.end());
  if (x) coord[0] = *x;
  if (y) coord[1] = *y;
  if (z) coord[2] = *z;
  return toolhead->ManualMove(coord, speed);
}

// With a position and an extruder temperature configured, the order is: rise to the heating
// height, travel in XY, heat and wait there, then descend. The nozzle thus heats away from the
// bed. With neither option the head stays where it is.
common::Status TemperatureProbe::MoveToStart(double speed) {
  auto toolhead = TRY(probe_eddy_current::LookupEddyToolhead(*printer_));
  // Dereferences `cal_extruder_temp_`, so it may be called only when that is set. It waits for the
  // temperature before it returns.
  auto heat_extruder = [&]() -> common::Status {
    const std::string ext = toolhead->ExtruderName();
    RETURN_IF_ERROR(gcode_->RunScriptFromCommand(
        common::Sprintf("SET_HEATER_TEMPERATURE HEATER=%s TARGET=%f", ext, *cal_extruder_temp_)));
    return gcode_->RunScriptFromCommand(
        common::Sprintf("TEMPERATURE_WAIT SENSOR=%s MINIMUM=%f", ext, *cal_extruder_temp_));
  };
  if (cal_pos_) {
    if (cal_extruder_temp_) RETURN_IF_ERROR(MoveTo(std::nullopt, std::nullopt, cal_extruder_z_, speed));
    RETURN_IF_ERROR(MoveTo((*cal_pos_)[0], (*cal_pos_)[1], std::nullopt, speed));
    if (cal_extruder_temp_) RETURN_IF_ERROR(heat_extruder());
    return MoveTo((*cal_pos_)[0], (*cal_pos_)[1], (*cal_pos_)[2], speed);
  }
  // Without a configured position there is no descent: the head stays at the heating height, and
  // probing begins from there.
  if (cal_extruder_temp_) {
    RETURN_IF_ERROR(MoveTo(std::nullopt, std::nullopt, cal_extruder_z_, speed));
    return heat_extruder();
  }
  return common::Ok();
}

// Both ways lead to ProbeFinalize. Any method other than "tap" opens a manual session and returns
// at once, with the result arriving later through the callback; "tap" probes and finalizes before
// this returns. Success in the manual case therefore means just that the session has begun.
common::Status TemperatureProbe::StartProbe(gcode::GCodeCommand& gcmd) {
  if (method_ != "tap") {
    std::weak_ptr<TemperatureProbe> weak = shared_from_this();
    auto session = TRY(manual_probe::ManualProbeSession::New(
        *printer_, gcmd, [weak](const std::optional<manual_probe::ProbeResult>& r) {
          if (auto self = weak.lock()) self->ProbeFinalize(r);
        }));
    (void)session;
    return common::Ok();
  }
  probe::Probe* prb = TRY(LookupProbe(*printer_));
  gcode::Params params = gcmd.GetCommandParameters();
  // Uses the method remembered by CmdCalibrate, because the command may be a
  // TEMPERATURE_PROBE_NEXT that carries no METHOD.
  params["METHOD"] = method_;
  gcode::GCodeCommand pcmd = gcode_->CreateGcodeCommand("PROBE", "PROBE", params);
  auto session = TRY(prb->StartProbeSession(pcmd));
  RETURN_IF_ERROR(session->RunProbe(pcmd));
  const auto results = session->PullProbedResults();
  if (results.empty()) {
    (void)session->EndProbeSession();
    return common::Fail(errors::NewCommandError("Probe returned no results"));
  }
  const manual_probe::ProbeResult res = probe::ConcreteResult(results.front());
  // The session is closed before ProbeFinalize, which moves the head and takes sensor samples of
  // its own.
  RETURN_IF_ERROR(session->EndProbeSession());
  ProbeFinalize(res);
  return common::Ok();
}

common::Status TemperatureProbe::CmdCalibrate(gcode::GCodeCommand& gcmd) {
  std::string method = gcmd.GetDefault("METHOD", "manual");
  // The unsigned char parameter matters: std::tolower is undefined for negative values, which a
  // plain char may hold.
  std::transform(method.begin(), method.end(), method.begin(), [](unsigned char c) { return std::tolower(c); });
  method_ = method;
  if (!cal_helper_) return common::Fail(errors::NewCommandError("No calibration helper registered for [%s]", name_));
  auto toolhead = TRY(probe_eddy_current::LookupEddyToolhead(*printer_));
  const std::string homed = toolhead->HomedAxes();
  if (homed.find('x') == std::string::npos || homed.find('y') == std::string::npos ||
      homed.find('z') == std::string::npos) {
    return common::Fail(errors::NewCommandError("Printer must be homed before calibration"));
  }
  probe::Probe* prb = TRY(LookupProbe(*printer_));
  auto* sp = dynamic_cast<configfile::StatusProvider*>(prb);
  std::string probe_name;
  if (sp != nullptr) {
    const value::Value st = sp->GetStatus(0);
    if (const value::Value* n = st.Find("name"); n != nullptr && n->IsText()) probe_name = n->AsText();
  }
  // Only the suffixes are compared, so "probe_eddy_current p" matches "temperature_probe p" while
  // a probe with another suffix is refused.
  if (AfterFirstBlank(probe_name) != AfterFirstBlank(name_)) {
    return common::Fail(errors::NewCommandError("[%s] not linked to registered probe [%s].", name_, probe_name));
  }
  RETURN_IF_ERROR(manual_probe::VerifyNoManualProbe(*printer_));
  if (in_calibration_) {
    return common::Fail(errors::NewCommandError(
        "Already in probe drift calibration. Use TEMPERATURE_PROBE_COMPLETE or ABORT to exit."));
  }
  const double cur = Smoothed();
  // The target must lie strictly above the current smoothed temperature, since samples are taken
  // while the probe warms up.
  const double target = TRY(gcmd.GetFloatOpts("TARGET", 0, false, {gcode::Above(cur)}));
  const double step = TRY(gcmd.GetFloatDefault("STEP", 2.0, {gcode::Min(1.0)}));
  // Rounds to the nearest count: from 25 to 40 in steps of 2 is 7.5 steps, so 8. At least three
  // are demanded because the quadratic fit needs three distinct temperatures.
  const int expected = static_cast<int>((target - cur) / step + 0.5);
  if (expected <= 2) {
    return common::Fail(errors::NewCommandError(
        "Invalid STEP and/or TARGET parameters resulted in too few expected samples: %d", expected));
  }
  TemperatureProbe* raw = this;
  auto reg = [&](const std::string& cmd, gcode::Handler h, const std::string& desc) {
    return gcode_->RegisterCommand(cmd, std::move(h), {gcode::Desc(desc)});
  };
  // Registering these names also serves as a lock between probes: they are global, so a
  // calibration running for another section makes this fail before any state is changed.
  auto st = reg("TEMPERATURE_PROBE_NEXT", [raw](gcode::GCodeCommand& g) { return raw->CmdNext(g); },
                "Sample next probe drift temperature");
  if (st) {
    st = reg("TEMPERATURE_PROBE_COMPLETE", [raw](gcode::GCodeCommand& g) { return raw->CmdComplete(g); },
             "Finish Probe Drift Calibration");
  }
  if (!st) {
    return common::Fail(errors::NewCommandError(
        "Auxiliary Probe Drift Commands already registered. Use TEMPERATURE_PROBE_COMPLETE or ABORT to exit."));
  }
  {
    // Set under the lock because TempCallback reads the flag with each reading, and only after
    // both commands are registered.
    std::lock_guard<std::mutex> lock(mu_);
    in_calibration_ = true;
    target_temp_ = target;
  }
  cal_helper_->StartCalibration();
  step_ = step;
  sample_count_ = 0;
  expected_count_ = expected;
  const Speeds speeds = TRY(GetSpeeds());
  // By now the commands are registered and the flag is set, so a failed move has to go through
  // FinalizeDriftCal to undo them before the error is returned.
  if (auto mv = MoveToStart(speeds.move); !mv) {
    FinalizeDriftCal(false, "Error during initial move");
    return mv;
  }
  const std::vector<double> pos = toolhead->GetPosition();
  // Taken after the start move. CmdNext returns to this XY, so each round probes the same spot.
  start_pos_ = {pos[0], pos[1]};
  return StartProbe(gcmd);
}

// Continues the calibration after either probing method. No result means the probing was given up,
// which ends the calibration.
void TemperatureProbe::ProbeFinalize(const std::optional<manual_probe::ProbeResult>& result) {
  if (!result) {
    FinalizeDriftCal(false);
    return;
  }
  if (last_zero_pos_) {
    // Adds up the shift of the bed height between rounds: 0.10 followed by 0.07 adds 0.03. The
    // first round has no earlier value and adds nothing.
    total_expansion_ += *last_zero_pos_ - result->BedZ;
    logging::Infof("Estimated Total Thermal Expansion: %.6f", total_expansion_);
  }
  last_zero_pos_ = result->BedZ;
  auto toolhead = probe_eddy_current::LookupEddyToolhead(*printer_);
  if (!toolhead) {
    FinalizeDriftCal(false, common::Sprintf("%s: %s", name_, toolhead.error().Message()));
    return;
  }
  // Must be read before the lambda below lifts the head; the sample heights and the resting height
  // are both measured from this Z.
  const double tool_zero_z = (*toolhead)->GetPosition()[2];
  // Invoked on the spot, so that TRY and RETURN_IF_ERROR end up in `sample` and a single check
  // handles every failure.
  auto sample = [&]() -> common::Result<double> {
    probe::Probe* prb = TRY(LookupProbe(*printer_));
    const auto off = prb->GetOffsets(nullptr);
    const Speeds speeds = TRY(GetSpeeds());
    const std::vector<double> pos = (*toolhead)->GetPosition();
    // Lifted before the sideways move, so that the nozzle is not dragged across the bed.
    RETURN_IF_ERROR(MoveTo(std::nullopt, std::nullopt, pos[2] + horizontal_move_z_, speeds.lift));
    // Puts the probe over the point the nozzle touched: with the nozzle at X 100 and an offset of
    // 20, the head goes to 80 and the probe is at 100.
    RETURN_IF_ERROR(MoveTo(pos[0] - off[0], pos[1] - off[1], std::nullopt, speeds.move));
    return cal_helper_->CollectSample(result->BedZ, tool_zero_z, speeds.lift, speeds.probe);
  }();
  if (!sample) {
    FinalizeDriftCal(false, common::Sprintf("%s: %s", name_, sample.error().Message()));
    return;
  }
  ++sample_count_;
  // Decided by the temperature the sample was really taken at, not by the expected count, which
  // serves for the progress message.
  if (*sample >= target_temp_) {
    FinalizeDriftCal(true);
    return;
  }
  if (auto st = PrepareNextSample(*sample, tool_zero_z); !st) {
    FinalizeDriftCal(false, common::Sprintf("%s: %s", name_, st.error().Message()));
    return;
  }
  // The bed is switched on once, after the first sample, so that the first sample is taken before
  // this heating begins.
  if (sample_count_ == 1 && cal_bed_temp_) {
    (void)gcode_->RunScript(common::Sprintf("SET_HEATER_TEMPERATURE HEATER=heater_bed TARGET=%f", *cal_bed_temp_));
  }
}

common::Status TemperatureProbe::PrepareNextSample(double last_temp, double tool_zero_z) {
  TemperatureProbe* raw = this;
  // ABORT exists while the calibration waits for the next temperature. CmdNext removes it before
  // probing, which frees the name for this registration in the next round.
  RETURN_IF_ERROR(gcode_->RegisterCommand(
      "ABORT",
      [raw](gcode::GCodeCommand&) {
        raw->FinalizeDriftCal(false);
        return common::Ok();
      },
      {gcode::Desc("Abort Probe Drift Calibration")}));
  const Speeds speeds = TRY(GetSpeeds());
  // Lowers the head to rest just above the touched height while it warms: a tool zero of 0.1 with
  // the default 0.4 gives Z 0.5.
  RETURN_IF_ERROR(MoveTo(std::nullopt, std::nullopt, tool_zero_z + resting_z_, speeds.probe));
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Counted from the sample's actual temperature and not from a fixed grid: a sample at 26.3
    // with a step of 2 puts the next at 28.3. It is armed after the move, so no sample is queued
    // while the head is still descending.
    next_auto_temp_ = last_temp + step_;
  }
  gcode_->RespondInfo(common::Sprintf("%s: collected sample %d/%d at temp %.2fC, next sample scheduled at temp %.2fC",
                                      name_, sample_count_, expected_count_, last_temp, last_temp + step_));
  return common::Ok();
}

// Runs the next round, whether typed by the user or queued by TempCallback.
common::Status TemperatureProbe::CmdNext(gcode::GCodeCommand& gcmd) {
  RETURN_IF_ERROR(manual_probe::VerifyNoManualProbe(*printer_));
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Cleared first, so that a manual call does not lead to an automatic one for the same
    // temperature.
    next_auto_temp_ = kNoAutoTemp;
  }
  const Speeds speeds = TRY(GetSpeeds());
  auto toolhead = TRY(probe_eddy_current::LookupEddyToolhead(*printer_));
  const double z = toolhead->GetPosition()[2];
  // Sampling left the head shifted by the probe offsets. It rises, goes back to the start XY and
  // comes down to the same resting Z, so the nozzle probes the original spot.
  RETURN_IF_ERROR(MoveTo(std::nullopt, std::nullopt, z + horizontal_move_z_, speeds.lift));
  RETURN_IF_ERROR(MoveTo(start_pos_.first, start_pos_.second, std::nullopt, speeds.move));
  RETURN_IF_ERROR(MoveTo(std::nullopt, std::nullopt, z, speeds.probe));
  // A null handler removes the command. This comes after the moves, so ABORT is still available if
  // one of them fails.
  RETURN_IF_ERROR(gcode_->RegisterCommand("ABORT", nullptr));
  return StartProbe(gcmd);
}

common::Status TemperatureProbe::CmdComplete(gcode::GCodeCommand&) {
  RETURN_IF_ERROR(manual_probe::VerifyNoManualProbe(*printer_));
  // Three samples are the least a quadratic can be fitted to; with fewer, the calibration is ended
  // as aborted. The comparison is evaluated before the call resets the counter.
  FinalizeDriftCal(sample_count_ > 2);
  return common::Ok();
}

// Resets the run's state, removes its commands and turns off the heaters it may have switched on,
// for success and failure alike.
void TemperatureProbe::FinalizeDriftCal(bool success, std::string msg) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    next_auto_temp_ = kNoAutoTemp;
    target_temp_ = 0;
    in_calibration_ = false;
  }
  expected_count_ = 0;
  sample_count_ = 0;
  step_ = 2;
  // Forgotten here, so that the next calibration does not count the difference to this run's last
  // bed height as expansion.
  last_zero_pos_.reset();
  total_expansion_ = 0;
  start_pos_ = {0, 0};
  (void)gcode_->RegisterCommand("ABORT", nullptr);
  (void)gcode_->RegisterCommand("TEMPERATURE_PROBE_NEXT", nullptr);
  (void)gcode_->RegisterCommand("TEMPERATURE_PROBE_COMPLETE", nullptr);
  // Heaters are switched off only when this section has a temperature configured for them;
  // otherwise the calibration never set them. Errors are ignored so that the rest of the cleanup
  // still runs.
  if (cal_extruder_temp_) {
    auto toolhead = probe_eddy_current::LookupEddyToolhead(*printer_);
    if (toolhead) {
      (void)gcode_->RunScript(
          common::Sprintf("SET_HEATER_TEMPERATURE HEATER=%s TARGET=0", (*toolhead)->ExtruderName()));
    }
  }
  if (cal_bed_temp_) (void)gcode_->RunScript("SET_HEATER_TEMPERATURE HEATER=heater_bed TARGET=0");
  if (cal_helper_) {
    // The helper is told about failures too. If a successful run cannot be fitted or stored, its
    // error replaces the message and the run is reported as failed.
    if (auto st = cal_helper_->FinishCalibration(success); !st) {
      success = false;
      msg = st.error().Message();
    }
  }
  // Success prints nothing here, since the helper reports the generated curves itself. A failure
  // without a text gets the general abort message.
  if (!success) gcode_->RespondInfo(msg.empty() ? name_ + ": calibration aborted" : msg);
}

common::Result<configfile::ObjectPtr> LoadConfigPrefix(const configfile::ConfigWrapper& config) {
  auto t = TRY(TemperatureProbe::New(config));
  return configfile::ObjectPtr(t);
}

// The first loader is null, so the module offers just the prefix loader, for sections that carry a
// name after "temperature_probe".
void Register() { printer::RegisterModule("temperature_probe", printer::Module{nullptr, LoadConfigPrefix}); }

}  // namespace zelto::extras::temperature_probe
