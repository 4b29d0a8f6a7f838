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

// The configured gains work on a duty of 0..255.
constexpr double kPidParamBase = 255.;

ControlPID::ControlPID(Heater& heater, PIDGains gains)
    : heater_(heater),
      heaterMaxPower(heater.GetMaxPower()),
      kp(gains.kp / kPidParamBase),
      ki(gains.ki / kPidParamBase),
      kd(gains.kd / kPidParamBase),
      minDerivTime(heater.GetSmoothTime()),
      tempIntegMax(ki != 0. ? heaterMaxPower / ki : 0.) {}

bool ControlPID::CheckBusy(double, double smoothed_temp, double target_temp) {
  return std::fabs(target_temp - smoothed_temp) > 1. || std::fabs(prevTempDeriv) > 0.1;
}

void ControlPID::TemperatureUpdate(double read_time, double temp, double target_temp) {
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
  const double bounded_co = std::max(0., std::min(heaterMaxPower, co));
  heater_.SetPWM(read_time, bounded_co);
  prevTemp = temp;
  prevTempTime = read_time;
  prevTempDeriv = temp_deriv;
  if (co == bounded_co) prevTempInteg = temp_integ;
}

}  // namespace zelto::heaters
