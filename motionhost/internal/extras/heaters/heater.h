// One heating element with the sensor that watches it and the control loop that
// drives it. The sensor pushes every reading into TemperatureCallback; the heater
// smooths it, runs its control and writes a software-PWM duty cycle to its output pin,
// scheduled one report interval after the reading.
//
// Safety: a duty cycle goes out only while the main-thread deadline (moved on by the
// periodic statistics call) lies ahead of the reading, so a stalled reactor switches
// the heater off; the pin's maximum duration switches it off on the microcontroller
// when the host stops sending; a shutdown forces 0.
//
// Threads: readings arrive on a microcontroller's receive thread while commands, timers
// and status reads run on the reactor. `mu_` guards the temperature state and the
// control swap; the control runs with it held.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "common/error.h"
#include "motionhost/internal/configfile/printer_interface.h"
#include "motionhost/internal/configfile/wrapper.h"
#include "motionhost/internal/extras/heaters/control.h"
#include "motionhost/internal/extras/heaters/sensor.h"
#include "motionhost/internal/extras/statistics/statistics.h"
#include "motionhost/internal/gcode/command.h"
#include "motionhost/internal/mcu/pin_objects.h"
#include "motionhost/internal/value/value.h"

namespace zelto::heaters {

// A non-zero duty is repeated this often at most, so that the pin's maximum duration
// never expires while the heater is on.
inline constexpr double kMaxHeatTime = 3.0;
// Readings older than this make GetTemp report 0.
inline constexpr double kStaleReadingTime = 7.0;
// How far ahead of the last statistics call a duty cycle may still be sent.
inline constexpr double kMainThreadDeadline = 5.0;

class Heater final : public configfile::PrinterObject,
                     public configfile::StatusProvider,
                     public statistics::StatsProvider,
                     public TemperatureSensor,
                     public std::enable_shared_from_this<Heater> {
 public:
  // Called by PrinterHeaters::SetupHeater only.
  static common::Result<std::shared_ptr<Heater>> New(const configfile::ConfigWrapper& config, SensorPtr sensor);

  const std::string& GetName() const { return name_; }
  const std::string& GetShortName() const { return shortName_; }
  double GetPwmDelay() const { return pwmDelay_; }
  double GetMaxPower() const { return maxPower_; }
  double GetSmoothTime() const { return smoothTime_; }
  const SensorPtr& GetSensor() const { return sensor_; }

  // The sensor's callback.
  void TemperatureCallback(double read_time, double temp);
  // Schedules a duty cycle; the caller (a control) holds the lock.
  void SetPWM(double read_time, double value);
  // The command error "Requested temperature (%.1f) out of range (%.1f:%.1f)" for a
  // non-zero target outside min_temp..max_temp.
  common::Status SetTemp(double degrees);
  // Clamped into min_temp..max_temp (0 stays 0); for a control, with the lock held.
  void AlterTarget(double target);
  std::pair<double, double> GetTemp(double eventtime) override;
  bool CheckBusy(double eventtime);
  bool CanExtrude();
  // Replaces the control, switches the heater off and returns the previous control.
  ControlPtr SetControl(ControlPtr control);
  std::pair<bool, std::string> Stats(double eventtime) override;
  value::Value GetStatus(double eventtime) override;
  // Handed to the sensor when it can replace its resistance table.
  common::Status SetResistanceSamples(const ResistanceSamples& samples);
  // Forgets the readings and switches the heater off.
  void ResetTemperature();
  common::Status CmdSetHeaterTemperature(gcode::GCodeCommand& gcmd);

 private:
  Heater(configfile::Printer* printer, std::string name, SensorPtr sensor);
  common::Status Build(const configfile::ConfigWrapper& config);
  void HandleShutdown();
  // Calculator mode, with the lock held.
  void SetSimulatedTemperature();

  configfile::Printer* printer_;
  std::string name_;
  std::string shortName_;
  SensorPtr sensor_;
  double minTemp_ = 0., maxTemp_ = 0.;
  double pwmDelay_ = 0.;
  double minExtrudeTemp_ = 0.;
  double maxPower_ = 1.;
  double minPwmChange_ = 0.;
  double smoothTime_ = 1., invSmoothTime_ = 1.;
  bool calculator_ = false;
  // Written by the reactor (statistics, shutdown), read by the receive thread.
  std::atomic<double> verifyMainthreadTime_{-999.};
  std::mutex mu_;
  // Set when the heater is made, then written with `mu_` held, with the temperature it
  // follows; read without the lock by CanExtrude, which every extruding move asks.
  std::atomic<bool> canExtrude_{false};
  double lastTemp_ = 0., smoothedTemp_ = 0., targetTemp_ = 0., lastTempTime_ = 0.;
  double nextPwmTime_ = 0., lastPwmValue_ = 0.;
  ControlPtr control_;
  std::shared_ptr<mcu::PWMPin> mcuPwm_;
  std::function<double(double)> estimatePrintTime_;
};

using HeaterPtr = std::shared_ptr<Heater>;

}  // namespace zelto::heaters
