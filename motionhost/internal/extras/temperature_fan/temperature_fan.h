// The sections "temperature_fan NAME": a fan that cools a zone towards a target. Every
// sensor reading runs the fan's control: PID with the output inverted (the warmer the
// zone above its target, the faster the fan, never slower than `min_speed`), or
// watermark (off until the zone is `max_delta` above the target, then `max_speed` until
// it is `max_delta` below). A target of 0 stops the fan. The fan is also a temperature
// sensor of the heater registry, so TEMPERATURE_WAIT can wait on it.
//
// Threads: sensors may report on a microcontroller's receive thread; each reading is
// handed to the reactor, where the control, the fan requests, the command and the status
// reads all run, so the fan and its request queue are only ever used there.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "common/error.h"
#include "motionhost/internal/configfile/printer_interface.h"
#include "motionhost/internal/configfile/wrapper.h"
#include "motionhost/internal/extras/fan/fan.h"
#include "motionhost/internal/extras/heaters/control.h"
#include "motionhost/internal/extras/heaters/sensor.h"
#include "motionhost/internal/gcode/command.h"

namespace zelto::extras::temperature_fan {

class TemperatureFan;

class Control {
 public:
  virtual ~Control() = default;
  virtual void TemperatureCallback(double read_time, double temp) = 0;
};

class ControlBangBang final : public Control {
 public:
  ControlBangBang(TemperatureFan& tf, double max_delta) : tf(tf), maxDelta(max_delta) {}
  void TemperatureCallback(double read_time, double temp) override;

 private:
  TemperatureFan& tf;
  double maxDelta;
  bool heating = false;
};

class ControlPID final : public Control {
 public:
  // Gains as configured (speed × 255 per degree).
  ControlPID(TemperatureFan& tf, double kp, double ki, double kd, double deriv_time);
  void TemperatureCallback(double read_time, double temp) override;

 private:
  TemperatureFan& tf;
  // Its integral limit follows the configured max_speed.
  heaters::PIDLoop loop;
};

class TemperatureFan final : public configfile::PrinterObject,
                             public configfile::StatusProvider,
                             public heaters::TemperatureSensor,
                             public std::enable_shared_from_this<TemperatureFan> {
 public:
  static common::Result<std::shared_ptr<TemperatureFan>> New(const configfile::ConfigWrapper& config);

  // A reading, on the reactor.
  void TemperatureCallback(double read_time, double temp);
  // Hands a speed from the control to the fan, applied one report interval later.
  void SetTFSpeed(double read_time, double value);
  std::pair<double, double> GetTemp(double) override { return {lastTemp, targetTemp}; }
  double GetTargetTemp() const { return targetTemp; }
  double GetMinSpeed() const { return minSpeed; }
  double GetMaxSpeed() const { return maxSpeed; }
  double GetMaxSpeedConf() const { return maxSpeedConf; }
  common::Status SetTemp(double degrees);
  common::Status SetMinSpeed(double speed);
  common::Status SetMaxSpeed(double speed);
  common::Status CmdSetTemperatureFanTarget(gcode::GCodeCommand& gcmd);
  value::Value GetStatus(double eventtime) override;

 private:
  explicit TemperatureFan(configfile::Printer* printer) : printer(printer) {}

  configfile::Printer* printer;
  std::string name;
  fan::FanPtr fan;
  double minTemp = 0., maxTemp = 0.;
  heaters::SensorPtr sensor;
  double speedDelay = 0.;
  double maxSpeedConf = 1., maxSpeed = 1.;
  double minSpeedConf = 0.3, minSpeed = 0.3;
  double lastTemp = 0.;
  double targetTempConf = 40., targetTemp = 40.;
  std::unique_ptr<Control> control;
  double nextSpeedTime = 0.;
  double lastSpeedValue = 0.;
};

// Registers the module "temperature_fan" (named sections only).
void Register();

}  // namespace zelto::extras::temperature_fan
