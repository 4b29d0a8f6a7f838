#include "motionhost/internal/extras/pid_calibrate/pid_calibrate.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "common/fileutil.h"
#include "common/format.h"
#include "common/json.h"
#include "motionhost/internal/configfile/printer_config.h"
#include "motionhost/internal/extras/output_common/output_common.h"
#include "motionhost/internal/extras/output_pin/request_queue.h"
#include "motionhost/internal/logging/logging.h"
#include "motionhost/internal/printer/printer.h"
#include "motionhost/internal/reactor/reactor.h"

namespace zelto::extras::pid_calibrate {

namespace {

constexpr double kTuneDelta = 5.0;
constexpr const char* kInterrupted = "pid_calibrate interrupted";

class GcodeSource final : public ParamSource {
 public:
  explicit GcodeSource(gcode::GCodeCommand& gcmd) : gcmd_(gcmd) {}
  common::Result<std::string> Get(const std::string& name) override { return gcmd_.Get(name); }
  common::Result<double> GetFloat(const std::string& name) override { return gcmd_.GetFloat(name); }
  common::Result<std::int64_t> GetIntDefault(const std::string& name, std::int64_t def) override {
    return gcmd_.GetIntDefault(name, def);
  }
  void RespondInfo(const std::string& text) override { gcmd_.RespondInfo(text); }

 private:
  gcode::GCodeCommand& gcmd_;
};

class ApiSource final : public ParamSource {
 public:
  explicit ApiSource(const webhooks::WebRequest& req) : req_(req) {}
  common::Result<std::string> Get(const std::string& name) override { return req_.GetStr(name); }
  common::Result<double> GetFloat(const std::string& name) override { return req_.GetFloat(name); }
  common::Result<std::int64_t> GetIntDefault(const std::string& name, std::int64_t def) override {
    return req_.GetInt(name, value::Value(def));
  }
  void RespondInfo(const std::string& text) override { message = text; }
  std::string message;

 private:
  const webhooks::WebRequest& req_;
};

}  // namespace

ControlAutoTune::ControlAutoTune(heaters::Heater& heater, double target)
    : heater(heater), heaterMaxPower(heater.GetMaxPower()), calibrateTemp(target) {}

bool ControlAutoTune::CheckBusy(double, double, double) {
  std::lock_guard lock(mu_);
  return !switchedOff_ && (heating || peaks.size() < kPeakCount);
}

bool ControlAutoTune::Busy(const Record& record) {
  return !record.switchedOff && (record.heating || record.peaks.size() < kPeakCount);
}

void ControlAutoTune::Arm() {
  std::lock_guard lock(mu_);
  armed_ = true;
}

void ControlAutoTune::TemperatureUpdate(double read_time, double temp, double target_temp) {
  std::lock_guard lock(mu_);
  tempSamples.emplace_back(read_time, temp);
  // Switched off while tuning: the oscillation would wait for ever to cool below the
  // new target, or the next swing would put the heat back on. It stays off.
  if (armed_ && target_temp <= 0.) switchedOff_ = true;
  if (switchedOff_) {
    SetPWM(read_time, 0.);
    return;
  }
  if (heating && temp >= target_temp) {
    heating = false;
    CheckPeaks();
    heater.AlterTarget(calibrateTemp - kTuneDelta);
  } else if (!heating && temp <= target_temp) {
    heating = true;
    CheckPeaks();
    heater.AlterTarget(calibrateTemp);
  }
  // `peak` follows the minimum while heating and the maximum while cooling.
  if (heating) {
    SetPWM(read_time, heaterMaxPower);
    if (temp < peak) {
      peak = temp;
      peakTime = read_time;
    }
  } else {
    SetPWM(read_time, 0.);
    if (temp > peak) {
      peak = temp;
      peakTime = read_time;
    }
  }
}

void ControlAutoTune::SetPWM(double read_time, double value) {
  if (value != lastPwm) {
    pwmSamples.emplace_back(read_time + heater.GetPwmDelay(), value);
    lastPwm = value;
  }
  heater.SetPWM(read_time, value);
}

void ControlAutoTune::CheckPeaks() {
  peaks.push_back({peak, peakTime});
  peak = heating ? 9999999. : -9999999.;
  if (peaks.size() >= 4) (void)CalcPID(peaks, peaks.size() - 1, heaterMaxPower);
}

ControlAutoTune::Record ControlAutoTune::Snapshot() const {
  std::lock_guard lock(mu_);
  return Record{switchedOff_, heating, peaks, pwmSamples, tempSamples};
}

heaters::PIDGains ControlAutoTune::CalcPID(const std::vector<Peak>& peaks, std::size_t pos, double max_power) {
  const double temp_diff = peaks[pos].temp - peaks[pos - 1].temp;
  const double time_diff = peaks[pos].time - peaks[pos - 2].time;
  const double amplitude = 0.5 * std::fabs(temp_diff);
  const double ku = 4. * max_power / (std::numbers::pi * amplitude);
  const double tu = time_diff;
  const double ti = 0.5 * tu;
  const double td = 0.125 * tu;
  heaters::PIDGains g;
  g.kp = 0.6 * ku * 255.;
  g.ki = g.kp / ti;
  g.kd = g.kp * td;
  logging::Infof("Autotune: raw=%f/%f Ku=%f Tu=%f  Kp=%f Ki=%f Kd=%f", temp_diff, max_power, ku, tu, g.kp, g.ki,
                 g.kd);
  return g;
}

heaters::PIDGains ControlAutoTune::CalcFinalPID(const std::vector<Peak>& peaks, double max_power) {
  std::vector<std::pair<double, std::size_t>> cycles;
  for (std::size_t pos = 4; pos < peaks.size(); ++pos) cycles.emplace_back(peaks[pos].time - peaks[pos - 2].time, pos);
  std::sort(cycles.begin(), cycles.end());
  return CalcPID(peaks, cycles[cycles.size() / 2].second, max_power);
}

common::Result<std::shared_ptr<PIDCalibrate>> PIDCalibrate::New(const configfile::ConfigWrapper& config) {
  configfile::Printer* printer = config.GetPrinter();
  std::shared_ptr<PIDCalibrate> p(new PIDCalibrate(printer));
  gcode::GCodeDispatch* gcode = TRY(output_common::LookupGcode(*printer));
  std::weak_ptr<PIDCalibrate> weak = p;
  RETURN_IF_ERROR(gcode->RegisterCommand(
      "PID_CALIBRATE",
      [weak](gcode::GCodeCommand& gcmd) -> common::Status {
        auto self = weak.lock();
        return self ? self->CmdPidCalibrate(gcmd) : common::Ok();
      },
      {gcode::Desc("Run PID calibration test")}));
  auto wh = std::dynamic_pointer_cast<webhooks::WebHooks>(TRY(printer->LookupObject("webhooks")));
  if (!wh) return common::Fail(printer->ConfigError("Internal error: webhooks object has wrong type"));
  p->reactorPrinter = &wh->GetPrinter();
  auto endpoint = [weak](common::Status (PIDCalibrate::*handler)(webhooks::WebRequest&)) {
    return [weak, handler](webhooks::WebRequest& req) -> common::Status {
      auto self = weak.lock();
      return self ? ((*self).*handler)(req) : common::Ok();
    };
  };
  RETURN_IF_ERROR(wh->RegisterEndpoint("pid/calibrate", endpoint(&PIDCalibrate::WebPidCalibrate)));
  RETURN_IF_ERROR(wh->RegisterEndpoint("pid/set_halt", endpoint(&PIDCalibrate::WebSetHalt)));
  return p;
}

common::Status PIDCalibrate::CmdPidCalibrate(gcode::GCodeCommand& gcmd) {
  GcodeSource source(gcmd);
  return RunCalibration(source);
}

common::Status PIDCalibrate::WebPidCalibrate(webhooks::WebRequest& req) {
  // The run touches the heater, the tool head and the saved configuration, so it runs
  // on the reactor; this API thread waits for its end.
  std::weak_ptr<PIDCalibrate> weak = weak_from_this();
  auto result = webhooks::CallOnReactor(
      *reactorPrinter, req.GetClientConnection(), [weak, copy = req]() -> common::Result<value::Value> {
        auto self = weak.lock();
        if (!self) return value::Value(value::Map{{"error", kInterrupted}});
        ApiSource source(copy);
        auto st = self->RunCalibration(source);
        if (!st) return value::Value(value::Map{{"error", st.error().Message()}});
        return value::Value(value::Map{{"message", source.message}});
      });
  if (!result) return common::Fail(result.error());
  return req.Send(*result);
}

common::Status PIDCalibrate::WebSetHalt(webhooks::WebRequest& req) {
  const std::int64_t state = TRY(req.GetInt("halt_state"));
  haltAll.store(state != 0);
  return common::Ok();
}

common::Result<std::shared_ptr<heaters::PrinterHeaters>> PIDCalibrate::Heaters() {
  if (heaters_) return heaters_;
  auto obj = TRY(printer->LookupObject("heaters"));
  heaters_ = std::dynamic_pointer_cast<heaters::PrinterHeaters>(obj);
  if (!heaters_) return common::Fail(printer->ConfigError("Internal error: heaters object has wrong type"));
  return heaters_;
}

common::Status PIDCalibrate::RunCalibration(ParamSource& params) {
  const std::string heater_name = TRY(params.Get("HEATER"));
  const double target = TRY(params.GetFloat("TARGET"));
  const std::int64_t write_file = TRY(params.GetIntDefault("WRITE_FILE", 0));
  auto registry = TRY(Heaters());
  // The full section name first, then the short name: the server's procedures name a
  // heater either way.
  auto found = registry->LookupHeaterByName(heater_name);
  if (!found) return common::Fail(printer->CommandError("%s", found.error().Message()));
  heaters::HeaterPtr heater = *found;
  // Queued moves are settled first; a configuration without a tool head has none.
  if (configfile::ObjectPtr obj = printer->LookupObjectDefault("toolhead", nullptr)) {
    auto toolhead = TRY(output_pin::AsLookaheadToolhead(obj));
    (void)toolhead->GetLastMoveTime();
  }

  auto tune = std::make_shared<ControlAutoTune>(*heater, target);
  heaters::ControlPtr old_control = heater->SetControl(tune);
  if (auto st = registry->SetTemperature(heater, target, false); !st) {
    heater->SetControl(old_control);
    return st;
  }
  tune->Arm();
  reactor::Reactor* reactor = printer->GetReactor();
  double eventtime = reactor->Monotonic();
  while (!printer->IsShutdown() && heater->CheckBusy(eventtime)) {
    if (haltAll.load()) {
      heater->SetControl(old_control);
      RETURN_IF_ERROR(registry->SetTemperature(heater, 0., false));
      return common::Fail(printer->CommandError(kInterrupted));
    }
    eventtime = reactor->Pause(eventtime + 1.);
  }
  // Readings keep arriving until the control is replaced: the result is judged, and
  // computed, from one snapshot taken once the heater stopped being busy, so that
  // neither a later peak nor the one that ended the tuning slips past the judgement.
  const ControlAutoTune::Record record = tune->Snapshot();
  if (record.switchedOff) {
    // Whoever switched the heater off meant it: it stays off under its own control.
    heater->SetControl(old_control);
    RETURN_IF_ERROR(registry->SetTemperature(heater, 0., false));
    return common::Fail(printer->CommandError(kInterrupted));
  }
  if (write_file != 0) {
    if (auto st = WriteFile(record); !st) {
      heater->SetControl(old_control);
      return st;
    }
  }
  if (ControlAutoTune::Busy(record)) {
    heater->SetControl(old_control);
    return common::Fail(printer->CommandError(kInterrupted));
  }
  const heaters::PIDGains gains = ControlAutoTune::CalcFinalPID(record.peaks, heater->GetMaxPower());
  if (std::dynamic_pointer_cast<heaters::ControlPID>(old_control)) {
    heater->SetControl(std::make_shared<heaters::ControlPID>(*heater, gains));
  } else {
    heater->SetControl(old_control);
  }
  RETURN_IF_ERROR(registry->SetTemperature(heater, target, false));
  logging::Infof("Autotune: final: Kp=%f Ki=%f Kd=%f", gains.kp, gains.ki, gains.kd);
  common::Json result = common::Json::object();
  result["heater"] = heater_name;
  result["pid_Kp"] = gains.kp;
  result["pid_Ki"] = gains.ki;
  result["pid_Kd"] = gains.kd;
  params.RespondInfo(result.dump());
  auto config = std::dynamic_pointer_cast<configfile::PrinterConfig>(TRY(printer->LookupObject("configfile")));
  if (!config) return common::Fail(printer->ConfigError("Internal error: configfile object has wrong type"));
  const std::string& section = heater->GetName();
  config->Set(section, "control", value::Value("pid"));
  config->Set(section, "pid_Kp", value::Value(common::Sprintf("%.3f", gains.kp)));
  config->Set(section, "pid_Ki", value::Value(common::Sprintf("%.3f", gains.ki)));
  config->Set(section, "pid_Kd", value::Value(common::Sprintf("%.3f", gains.kd)));
  return common::Ok();
}

common::Status PIDCalibrate::WriteFile(const ControlAutoTune::Record& record) const {
  std::string text;
  auto line = [&text](const std::string& l) {
    if (!text.empty()) text += "\n";
    text += l;
  };
  for (const auto& [time, value] : record.pwmSamples) line(common::Sprintf("pwm: %.3f %.3f", time, value));
  for (const auto& [time, temp] : record.tempSamples) line(common::Sprintf("%.3f %.3f", time, temp));
  // A fresh file renamed into place: a link planted at the name in a shared directory
  // is replaced, never followed.
  auto st = common::WriteFileAtomic(sampleFile_, text, 0644);
  if (!st) return common::Fail(printer->CommandError("%s", st.error().Message()));
  return common::Ok();
}

void Register() {
  printer::RegisterModule("pid_calibrate",
                          printer::Module{output_common::Loader([](const configfile::ConfigWrapper& config) {
                                            return PIDCalibrate::New(config);
                                          }),
                                          nullptr});
}

}  // namespace zelto::extras::pid_calibrate
