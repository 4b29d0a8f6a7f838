// The control loops of a heater. A control gets every reading under the heater's lock
// and answers with a duty cycle through the heater's SetPWM; PID calibration swaps in
// a control of its own through Heater::SetControl.
#pragma once

#include <memory>

#include "common/error.h"
#include "motionhost/internal/configfile/wrapper.h"

namespace zelto::heaters {

class Heater;

class Control {
 public:
  virtual ~Control() = default;
  // True while the heater is still approaching or settling at its target.
  virtual bool CheckBusy(double eventtime, double smoothed_temp, double target_temp) = 0;
  // Runs with the heater's lock held: it may call the heater's SetPWM and AlterTarget,
  // never anything that takes the lock.
  virtual void TemperatureUpdate(double read_time, double temp, double target_temp) = 0;
};
using ControlPtr = std::shared_ptr<Control>;

// Full power below target - max_delta, off above target + max_delta.
class ControlBangBang final : public Control {
 public:
  // Reads `max_delta`.
  static common::Result<std::shared_ptr<ControlBangBang>> New(Heater& heater, const configfile::ConfigWrapper& config);
  ControlBangBang(Heater& heater, double max_delta);

  bool CheckBusy(double eventtime, double smoothed_temp, double target_temp) override;
  void TemperatureUpdate(double read_time, double temp, double target_temp) override;

 private:
  Heater& heater_;
  double heaterMaxPower;
  double maxDelta;
  bool heating = false;
};

struct PIDGains {
  double kp = 0., ki = 0., kd = 0.;  // as configured (duty × 255 per degree)
};

// The state and step of a PID loop on raw readings, with a smoothed derivative and an
// integral that stops growing while the output saturates. Heaters and
// temperature-controlled fans each drive their output from it.
struct PIDLoop {
  PIDLoop(double kp, double ki, double kd, double min_deriv_time, double integ_limit_output);

  // The output for this reading, bounded to 0..out_max; the state moves on to it.
  double Update(double read_time, double temp, double target_temp, double out_max);

  double kp, ki, kd;  // per degree, in output units
  double minDerivTime;
  double tempIntegMax;
  double prevTemp = 25.;
  double prevTempTime = 0.;
  double prevTempDeriv = 0.;
  double prevTempInteg = 0.;
};

// The configured gains work on an output of 0..255.
inline constexpr double kPidParamBase = 255.;

class ControlPID final : public Control {
 public:
  // Reads `pid_Kp`, `pid_Ki`, `pid_Kd`.
  static common::Result<std::shared_ptr<ControlPID>> New(Heater& heater, const configfile::ConfigWrapper& config);
  ControlPID(Heater& heater, PIDGains gains);

  bool CheckBusy(double eventtime, double smoothed_temp, double target_temp) override;
  void TemperatureUpdate(double read_time, double temp, double target_temp) override;

 private:
  Heater& heater_;
  double heaterMaxPower;
  PIDLoop loop_;
};

}  // namespace zelto::heaters
