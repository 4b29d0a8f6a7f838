/*
 * Connects a configured sensor to a status object that has no heater behind it. The loader creates
 * the sensor through the heaters object, sets its limits and callback, and then registers the
 * result there as a named sensor. From then on readings flow through the callback into atomics,
 * which the stats and status methods read without a lock.
 */
#include "motionhost/internal/extras/temperature_sensor/temperature_sensor.h"

#include <algorithm>

#include "common/format.h"
#include "motionhost/internal/extras/heaters/heaters.h"
#include "motionhost/internal/printer/printer.h"

namespace zelto::temperature_sensor {

common::Result<std::shared_ptr<PrinterSensorGeneric>> PrinterSensorGeneric::New(
    const configfile::ConfigWrapper& config) {
  std::shared_ptr<PrinterSensorGeneric> s(new PrinterSensorGeneric(configfile::SectionLastWord(config.GetName())));
  auto heaters = TRY(heaters::LoadHeaters(config));
  s->sensor_ = TRY(heaters->SetupSensor(config));
  s->minTemp_ = TRY(config.GetFloat("min_temp", configfile::Default(-273.15), configfile::Min(-273.15)));
  // Reading the minimum first lets it serve as the exclusive lower bound of the maximum.
  s->maxTemp_ = TRY(config.GetFloat("max_temp", configfile::Default(99999999.9), configfile::Above(s->minTemp_)));
  s->sensor_->SetupMinMax(s->minTemp_, s->maxTemp_);
  // The object owns the sensor, so a callback holding a strong pointer back to it would form a
  // cycle that never frees either.
  std::weak_ptr<PrinterSensorGeneric> weak = s;
  s->sensor_->SetupCallback([weak](double read_time, double temp) {
    if (auto self = weak.lock()) self->TemperatureCallback(read_time, temp);
  });
  RETURN_IF_ERROR(heaters->RegisterSensor(config, s));
  return s;
}

void PrinterSensorGeneric::TemperatureCallback(double, double temp) {
  // One sensor reports one reading at a time, so the read-modify-writes cannot race.
  lastTemp_.store(temp);
  // A reading of exactly 0 still becomes the last temperature but stays out of the extremes;
  // otherwise a single 0 would hold the minimum at 0 for a sensor that reads above it.
  if (temp == 0.) return;
  measuredMin_.store(std::min(measuredMin_.load(), temp));
  measuredMax_.store(std::max(measuredMax_.load(), temp));
}

std::pair<bool, std::string> PrinterSensorGeneric::Stats(double) {
  return {false, common::Sprintf("%s: temp=%.1f", name_, lastTemp_.load())};
}

value::Value PrinterSensorGeneric::GetStatus(double) {
  // Until the first non-zero reading the extremes are their start values, 99999999 and 0, so the
  // minimum is above the maximum.
  return value::Map{{"temperature", heaters::RoundTemp(lastTemp_.load())},
                    {"measured_min_temp", heaters::RoundTemp(measuredMin_.load())},
                    {"measured_max_temp", heaters::RoundTemp(measuredMax_.load())}};
}

void Register() {
  printer::RegisterModule("temperature_sensor",
                          printer::Module{nullptr,
                                          [](const configfile::ConfigWrapper& config)
                                              -> common::Result<configfile::ObjectPtr> {
                                            return TRY(PrinterSensorGeneric::New(config));
                                          }});
}

}  // namespace zelto::temperature_sensor
