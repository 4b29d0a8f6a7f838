#include "motionhost/internal/extras/heaters/control.h"

#include <algorithm>
#include <cmath>

#include "motionhost/internal/extras/heaters/heater.h"

namespace zelto::heaters {

common::Result<std::shared_ptr<ControlBangBang>> ControlBangBang::New(Heater& heater,
                                                                      const configfile::ConfigWrapper& config) {
  const double max_delta = TRY(config.GetFloat("max_delta", configfile::Default(2.0), configfile::Above(0.)));
  return std::make_shared<ControlBangBang>(heater, max_delta);
}

ControlBangBang::ControlBangBang(Heater& heater, double max_delta)
    : heater_(heater), heaterMaxPower(heater.GetMaxPower()), maxDelta(max_delta) {}

bool ControlBangBang::CheckBusy(double, double smoothed_temp, double target_temp) {
  return smoothed_temp < target_temp - maxDelta;
}

void ControlBangBang::TemperatureUpdate(double read_time, double temp, double target_temp) {
  if (heating && temp >= target_temp + maxDelta) {
    heating = false;
  } else if (!heating && temp <= target_temp - maxDelta) {
    heating = true;
  }
  heater_.SetPWM(read_time, heating ? heaterMaxPower : 0.);
}

common::Result<std::shared_ptr<ControlPID>> ControlPID::New(Heater& heater, const configfile::ConfigWrapper& config) {
  PIDGains g;
  g.kp = TRY(config.GetFloat("pid_Kp"));
  g.ki = TRY(config.GetFloat("pid_Ki"));
  g.kd = TRY(config.GetFloat("pid_Kd"));
  return std::make_shared<ControlPID>(heater, g);
}

PIDLoop::PIDLoop(double kp, double ki, double kd, double min_deriv_time, double integ_limit_output)
    : kp(kp),
      ki(ki),
      kd(kd),
      minDerivTime(min_deriv_time),
      tempIntegMax(ki != 0. ? integ_limit_output / ki : 0.) {}

double PIDLoop::Update(double read_time, double temp, double target_temp, double out_max) {
  const double time_diff = read_time - prevTempTime;
  double temp_deriv;
  if (time_diff >= minDerivTime) {
    temp_deriv = (temp - prevTemp) / time_diff;
  } else {
    temp_deriv = (prevTempDeriv * (minDerivTime - time_diff) + (temp - prevTemp)) / minDerivTime;
  }
  const double temp_err = target_temp - temp;
  // Upper bound first: a negative gain gives a negative bound, and the integral then
  // stays at 0.
  const double temp_integ = std::max(0., std::min(tempIntegMax, prevTempInteg + temp_err * time_diff));
  const double co = kp * temp_err + ki * temp_integ - kd * temp_deriv;
  const double bounded_co = std::max(0., std::min(out_max, co));
  prevTemp = temp;
  prevTempTime = read_time;
  prevTempDeriv = temp_deriv;
  if (co == bounded_co) prevTempInteg = temp_integ;
  return bounded_co;
}

ControlPID::ControlPID(Heater& heater, PIDGains gains)
    : heater_(heater),
      heaterMaxPower(heater.GetMaxPower()),
      loop_(gains.kp / kPidParamBase, gains.ki / kPidParamBase, gains.kd / kPidParamBase, heater.GetSmoothTime(),
            heaterMaxPower) {}

bool ControlPID::CheckBusy(double, double smoothed_temp, double target_temp) {
  return std::fabs(target_temp - smoothed_temp) > 1. || std::fabs(loop_.prevTempDeriv) > 0.1;
}

void ControlPID::TemperatureUpdate(double read_time, double temp, double target_temp) {
  heater_.SetPWM(read_time, loop_.Update(read_time, temp, target_temp, heaterMaxPower));
}

}  // namespace zelto::heaters
