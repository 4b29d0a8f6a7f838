/*
 * Drives a cooling fan from temperature readings. A reading goes from the sensor's callback
 * through the reactor to TemperatureFan::TemperatureCallback, which stores it and asks the control
 * for a speed; the control answers through SetTFSpeed, which applies the floor and the off target
 * and holds back needless requests. The controls refer back to the fan that owns them and read its
 * target and limits at each reading, so a command takes effect with the next one. New has to read
 * max_speed before it builds the PID control, whose constructor uses it.
 */
#include "motionhost/internal/extras/temperature_fan/temperature_fan.h"

#include <algorithm>
#include <cmath>

#include "motionhost/internal/extras/heaters/heaters.h"
#include "motionhost/internal/extras/output_common/output_common.h"
#include "motionhost/internal/printer/printer.h"
#include "motionhost/internal/reactor/reactor.h"

namespace zelto::extras::temperature_fan {

namespace {

// An unchanged non-zero speed is handed to the fan again after this long.
constexpr double kMaxFanTime = 3.75;
// Smaller changes of speed are not sent.
constexpr double kMinSpeedChange = 0.05;

}  // namespace

// Here heating means that the zone may warm up with the fan off. Between the thresholds the state
// is kept: with a target of 40 and a max_delta of 2, 42 starts the fan, 38 stops it and 41 changes
// nothing. As heating starts false, a first reading of 41 runs the fan.
void ControlBangBang::TemperatureCallback(double read_time, double temp) {
  const double target = tf.GetTargetTemp();
  if (heating && temp >= target + maxDelta) {
    heating = false;
  } else if (!heating && temp <= target - maxDelta) {
    heating = true;
  }
  tf.SetTFSpeed(read_time, heating ? 0. : tf.GetMaxSpeed());
}

ControlPID::ControlPID(TemperatureFan& tf, double kp, double ki, double kd, double deriv_time)
    : tf(tf),
      loop(kp / heaters::kPidParamBase, ki / heaters::kPidParamBase, kd / heaters::kPidParamBase, deriv_time,
           tf.GetMaxSpeedConf()) {}

// The loop's output is a demand for heat, so it is subtracted from the maximum: with a max_speed
// of 1, an output of 0.25 gives 0.75, while 0.9 gives 0.1, which is raised to a min_speed of 0.3.
void ControlPID::TemperatureCallback(double read_time, double temp) {
  const double max_speed = tf.GetMaxSpeed();
  const double bounded_co = loop.Update(read_time, temp, tf.GetTargetTemp(), max_speed);
  // The output cools: the more the zone needs heat, the slower the fan.
  tf.SetTFSpeed(read_time, std::max(tf.GetMinSpeed(), max_speed - bounded_co));
}

common::Result<std::shared_ptr<TemperatureFan>> TemperatureFan::New(const configfile::ConfigWrapper& config) {
  using configfile::Above;
  using configfile::Default;
  using configfile::Max;
  using configfile::Min;
  configfile::Printer* printer = config.GetPrinter();
  std::string name = output_common::SectionSecondWord(config.GetName());
  if (name.empty()) return common::Fail(printer->ConfigError("temperature_fan section must have a name"));
  std::shared_ptr<TemperatureFan> tf(new TemperatureFan(printer));
  tf->name = std::move(name);
  tf->fan = TRY(fan::Fan::New(config, 1.));
  tf->minTemp = TRY(config.GetFloat("min_temp", Min(-273.15)));
  tf->maxTemp = TRY(config.GetFloat("max_temp", Above(tf->minTemp)));
  auto registry = TRY(heaters::LoadHeaters(config));
  tf->sensor = TRY(registry->SetupSensor(config));
  tf->sensor->SetupMinMax(tf->minTemp, tf->maxTemp);
  // The fan owns the sensor, so a strong pointer in the sensor's callback could keep both alive
  // for good. The queued call locks again because the fan may be gone by the time it runs.
  std::weak_ptr<TemperatureFan> weak = tf;
  reactor::Reactor* reactor = printer->GetReactor();
  tf->sensor->SetupCallback([weak, reactor](double read_time, double temp) {
    // Readings may come on a receive thread; the fan is driven from the reactor only.
    reactor->RegisterAsyncCallback([weak, read_time, temp](double) {
      if (auto self = weak.lock()) self->TemperatureCallback(read_time, temp);
      return value::Value();
    });
  });
  RETURN_IF_ERROR(registry->RegisterSensor(config, tf));
  // SetTFSpeed adds this to the time of a reading; with a temperature_combined sensor it is 0.3 s.
  tf->speedDelay = tf->sensor->GetReportTimeDelta();
  // The Conf copies keep the configured values; commands change only the other ones.
  tf->maxSpeed = tf->maxSpeedConf = TRY(config.GetFloat("max_speed", Default(1.), Above(0.), Max(1.)));
  tf->minSpeed = tf->minSpeedConf = TRY(config.GetFloat("min_speed", Default(0.3), Min(0.), Max(1.)));
  // Keeps the default within the allowed range: a max_temp of 60 gives 40, a max_temp of 35 gives
  // 35.
  const double default_target = tf->maxTemp > 40. ? 40. : tf->maxTemp;
  tf->targetTemp = tf->targetTempConf =
      TRY(config.GetFloat("target_temp", Default(default_target), Min(tf->minTemp), Max(tf->maxTemp)));
  const std::string algo = TRY(config.GetChoice("control", {{"watermark", "watermark"}, {"pid", "pid"}}));
  if (algo == "pid") {
    const double kp = TRY(config.GetFloat("pid_Kp"));
    const double ki = TRY(config.GetFloat("pid_Ki"));
    const double kd = TRY(config.GetFloat("pid_Kd"));
    const double deriv_time = TRY(config.GetFloat("pid_deriv_time", Default(2.), Above(0.)));
    tf->control = std::make_unique<ControlPID>(*tf, kp, ki, kd, deriv_time);
  } else {
    const double max_delta = TRY(config.GetFloat("max_delta", Default(2.), Above(0.)));
    tf->control = std::make_unique<ControlBangBang>(*tf, max_delta);
  }
  gcode::GCodeDispatch* gcode = TRY(output_common::LookupGcode(*printer));
  RETURN_IF_ERROR(output_common::RegisterMux(*gcode, "SET_TEMPERATURE_FAN_TARGET", "TEMPERATURE_FAN", tf->name, tf,
                                             &TemperatureFan::CmdSetTemperatureFanTarget,
                                             "Sets a temperature fan target and fan speed limits"));
  return tf;
}

void TemperatureFan::TemperatureCallback(double read_time, double temp) {
  lastTemp = temp;
  control->TemperatureCallback(read_time, temp);
}

// Raises a speed between 0 and minSpeed to minSpeed but leaves 0 as off, then decides whether the
// fan needs to hear of it.
void TemperatureFan::SetTFSpeed(double read_time, double value) {
  if (value <= 0.) {
    value = 0.;
  } else if (value < minSpeed) {
    value = minSpeed;
  }
  // Comes after the floor, so that minSpeed cannot turn the fan back on when the target is 0.
  if (targetTemp <= 0.) value = 0.;
  // A small change waits until nextSpeedTime, and while the fan is off it is dropped however much
  // time has passed, so a stopped fan gets no repeats. After 0.5 sent for a reading at 3 with a
  // delay of 0.3, 0.53 is held back until 3 + 0.3 + 3.75 = 7.05, but 0.59 would go at once.
  if ((read_time < nextSpeedTime || lastSpeedValue == 0.) && std::fabs(value - lastSpeedValue) < kMinSpeedChange) {
    return;
  }
  const double speed_time = read_time + speedDelay;
  nextSpeedTime = speed_time + kMaxFanTime;
  lastSpeedValue = value;
  fan->SetSpeedAt(value, speed_time);
}

common::Status TemperatureFan::SetTemp(double degrees) {
  // 0 means off, so it is accepted even when min_temp is above it.
  if (degrees != 0. && (degrees < minTemp || degrees > maxTemp)) {
    return common::Fail(
        printer->CommandError("Requested temperature (%.1f) out of range (%.1f:%.1f)", degrees, minTemp, maxTemp));
  }
  targetTemp = degrees;
  return common::Ok();
}

common::Status TemperatureFan::SetMinSpeed(double speed) {
  if (speed != 0. && (speed < 0. || speed > 1.)) {
    return common::Fail(printer->CommandError("Requested min speed (%.1f) out of range (0.0 : 1.0)", speed));
  }
  minSpeed = speed;
  return common::Ok();
}

common::Status TemperatureFan::SetMaxSpeed(double speed) {
  if (speed != 0. && (speed < 0. || speed > 1.)) {
    return common::Fail(printer->CommandError("Requested max speed (%.1f) out of range (0.0 : 1.0)", speed));
  }
  maxSpeed = speed;
  return common::Ok();
}

// Without TARGET the configured target returns, whereas omitted speeds keep their current values.
// The target is set first and stays set if a speed is refused.
common::Status TemperatureFan::CmdSetTemperatureFanTarget(gcode::GCodeCommand& gcmd) {
  RETURN_IF_ERROR(SetTemp(TRY(gcmd.GetFloatDefault("TARGET", targetTempConf))));
  const double min_speed = TRY(gcmd.GetFloatDefault("MIN_SPEED", minSpeed));
  const double max_speed = TRY(gcmd.GetFloatDefault("MAX_SPEED", maxSpeed));
  // Compared before either setter runs, so a reversed pair changes neither limit. A maximum
  // refused later, for being out of range, leaves the new minimum in place.
  if (min_speed > max_speed) {
    return common::Fail(printer->CommandError("Requested min speed (%.1f) is greater than max speed (%.1f)", min_speed,
                                              max_speed));
  }
  RETURN_IF_ERROR(SetMinSpeed(min_speed));
  return SetMaxSpeed(max_speed);
}

value::Value TemperatureFan::GetStatus(double eventtime) {
  // Find returns pointers into this value, so it has to outlive the map built below. Both keys
  // must be present, though rpm may be null.
  const value::Value fan_status = fan->GetStatus(eventtime);
  return value::Map{{"speed", *fan_status.Find("speed")},
                    {"rpm", *fan_status.Find("rpm")},
                    {"temperature", heaters::RoundTemp(lastTemp)},
                    {"target", targetTemp}};
}

void Register() {
  // Only the slot for named sections has a loader, since New refuses a section without a name.
  printer::RegisterModule("temperature_fan",
                          printer::Module{nullptr, output_common::Loader([](const configfile::ConfigWrapper& config) {
                                            return TemperatureFan::New(config);
                                          })});
}

}  // namespace zelto::extras::temperature_fan
