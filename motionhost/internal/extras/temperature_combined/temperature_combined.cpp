/*
 * Merges the readings of several printer objects into one sensor. New only stores the source
 * names; HandleConnect resolves and checks them, and HandleReady then arms a timer whose event
 * polls the sources, combines their numbers, checks the range and calls the owner's callback. The
 * poll and the status reads share lastTemp, which keeps its value when a poll yields nothing
 * usable. Connect has to come before ready, or there is nothing to poll, and the owner has to set
 * the limits before the first poll, because both start at 0.
 */
#include "motionhost/internal/extras/temperature_combined/temperature_combined.h"

#include <algorithm>
#include <numeric>

#include "motionhost/internal/extras/heaters/heaters.h"
#include "motionhost/internal/mcu/mcu.h"
#include "motionhost/internal/printer/printer.h"

namespace zelto::extras::temperature_combined {

common::Result<std::shared_ptr<PrinterSensorCombined>> PrinterSensorCombined::New(
    const configfile::ConfigWrapper& config) {
  configfile::Printer* printer = config.GetPrinter();
  std::shared_ptr<PrinterSensorCombined> s(new PrinterSensorCombined(printer));
  const std::string section = config.GetName();
  if (section.find_first_not_of(" \t") == std::string::npos) {
    return common::Fail(printer->ConfigError("temperature_combined section must have a name"));
  }
  // Only the last word names the sensor: the section "temperature_sensor c" gives the object
  // "temperature_combined c".
  s->name = configfile::SectionLastWord(section);
  s->sensorNames = TRY(config.GetList("sensor_list"));
  s->maxDeviation = TRY(config.GetFloat("maximum_deviation", configfile::Above(0.)));
  s->combinationMethod =
      TRY(config.GetChoice("combination_method", {{"min", "min"}, {"max", "max"}, {"mean", "mean"}}));
  // A name already in use ends New here, before a timer or event handler exists for the refused
  // sensor.
  RETURN_IF_ERROR(printer->AddObject("temperature_combined " + s->name, s));
  // The sensor holds its timer, so a strong pointer in the timer's callback could keep both alive
  // for good. An expired sensor answers kNever and is not polled again.
  std::weak_ptr<PrinterSensorCombined> weak = s;
  s->updateTimer = printer->GetReactor()->RegisterTimer(
      [weak](double eventtime) {
        auto self = weak.lock();
        return self ? self->TemperatureUpdateEvent(eventtime) : reactor::kNever;
      },
      reactor::kNever);
  printer->RegisterEventHandler("zelto:connect", heaters::EventHandlerOf([weak]() -> common::Status {
                                  auto self = weak.lock();
                                  return self ? self->HandleConnect() : common::Ok();
                                }));
  printer->RegisterEventHandler("zelto:ready", heaters::EventHandlerOf([weak]() -> common::Status {
                                  if (auto self = weak.lock()) self->HandleReady();
                                  return common::Ok();
                                }));
  return s;
}

// Stops at the first bad source, with those before it already added. It appends, so it may run
// only once per sensor; a second run would poll each source twice.
common::Status PrinterSensorCombined::HandleConnect() {
  const double now = printer->GetReactor()->Monotonic();
  for (const std::string& source : sensorNames) {
    configfile::ObjectPtr obj = TRY(printer->LookupObject(source));
    auto* status = dynamic_cast<configfile::StatusProvider*>(obj.get());
    if (status == nullptr) return common::Fail(printer->ConfigError("'%s' does not have a status.", source));
    const value::Value st = status->GetStatus(now);
    const value::Value* temp = st.Find("temperature");
    if (temp == nullptr) return common::Fail(printer->ConfigError("'%s' does not report a temperature.", source));
    // Only null is refused here. A temperature that is text passes, and Collect drops it at each
    // poll.
    if (temp->IsNull()) return common::Fail(printer->ConfigError("Temperature monitor '%s' is not supported", source));
    // The raw pointer refers to the object that obj owns, so both are stored: sensors[i] stays
    // valid as long as sensorObjects[i] does.
    sensors.push_back(status);
    sensorObjects.push_back(std::move(obj));
  }
  return common::Ok();
}

void PrinterSensorCombined::HandleReady() {
  reactor::Reactor* reactor = printer->GetReactor();
  reactor->UpdateTimer(updateTimer, reactor->Monotonic() + 1.);
}

double PrinterSensorCombined::TemperatureUpdateEvent(double eventtime) {
  UpdateTemp(eventtime);
  UpdateAdditional(eventtime);
  // The limits themselves are allowed. Neither branch returns, so the callback below still gets
  // the value.
  if (lastTemp < minTemp) {
    printer->InvokeShutdown(common::Sprintf("COMBINED SENSOR temperature %0.1f below minimum temperature of %0.1f.",
                                            lastTemp, minTemp));
  } else if (lastTemp > maxTemp) {
    printer->InvokeShutdown(common::Sprintf("COMBINED SENSOR temperature %0.1f above maximum temperature of %0.1f.",
                                            lastTemp, maxTemp));
  }
  if (mainMcu == nullptr) {
    auto mcu_obj = printer->LookupObject("mcu");
    // A timer event can only return a wake time, so failures are raised instead of returned.
    if (!mcu_obj) common::Raise(mcu_obj.error());
    mainMcu = dynamic_cast<mcu::MCU*>(mcu_obj->get());
    if (mainMcu == nullptr) common::Raise(printer->ConfigError("Internal error: mcu object has wrong type"));
  }
  // The clock is read again after polling, so the next wake counts from here: an event begun at
  // 10.00 that arrives at 10.02 wakes at 10.32.
  const double measured = printer->GetReactor()->Monotonic();
  if (temperatureCallback) temperatureCallback(mainMcu->EstimatedPrintTime(measured), lastTemp);
  return measured + kReportTime;
}

std::vector<double> PrinterSensorCombined::Collect(double eventtime, const char* key) const {
  std::vector<double> values;
  for (configfile::StatusProvider* source : sensors) {
    const value::Value st = source->GetStatus(eventtime);
    const value::Value* v = st.Find(key);
    // Sources without a number are skipped, so the result can be shorter than sensors and its
    // indexes need not match.
    if (v != nullptr && v->IsNumber()) values.push_back(v->AsNumber());
  }
  return values;
}

void PrinterSensorCombined::UpdateTemp(double eventtime) {
  const std::vector<double> values = Collect(eventtime, "temperature");
  // Without this, the iterators below would point at the end of an empty vector and must not be
  // dereferenced.
  if (values.empty()) return;
  const auto [lo, hi] = std::minmax_element(values.begin(), values.end());
  if (*hi - *lo > maxDeviation) {
    printer->InvokeShutdown(common::Sprintf(
        "COMBINED SENSOR maximum deviation exceeded limit of %0.1f, max sensor value %0.1f, min sensor value %0.1f.",
        maxDeviation, *hi, *lo));
  }
  // A combined 0 keeps the previous value.
  if (const double combined = ApplyMode(values); combined != 0.) lastTemp = combined;
}

// Works like UpdateTemp, but without a deviation check. A field that no source reports, or that
// combines to 0, keeps its stored value, so it stays out of the status until its first non-zero
// result.
void PrinterSensorCombined::UpdateAdditional(double eventtime) {
  const std::pair<const char*, std::optional<double>*> fields[] = {
      {"humidity", &humidity}, {"pressure", &pressure}, {"gas", &gas}};
  for (auto [key, stored] : fields) {
    const std::vector<double> values = Collect(eventtime, key);
    if (values.empty()) continue;
    if (const double v = ApplyMode(values); v != 0.) *stored = v;
  }
}

// For 40 and 42 this gives 42, 40 or 41. The configuration admits just three methods, so what is
// left after the two tests is "mean".
double PrinterSensorCombined::ApplyMode(const std::vector<double>& values) const {
  if (values.empty()) return 0.;
  if (combinationMethod == "max") return *std::max_element(values.begin(), values.end());
  if (combinationMethod == "min") return *std::min_element(values.begin(), values.end());
  return std::accumulate(values.begin(), values.end(), 0.) / static_cast<double>(values.size());
}

// Rounding happens only in this copy; the callback and GetTemp pass on lastTemp unrounded.
value::Value PrinterSensorCombined::GetStatus(double) {
  value::Map out{{"temperature", heaters::RoundTemp(lastTemp)}};
  if (humidity) out.Set("humidity", *humidity);
  if (pressure) out.Set("pressure", *pressure);
  if (gas) out.Set("gas", *gas);
  return out;
}

void Register() {
  // The loader fills the slot for the one-word section; the slot for named sections stays null.
  printer::RegisterModule(
      "temperature_combined",
      printer::Module{heaters::SensorTypeLoader("temperature_combined",
                                                [](const configfile::ConfigWrapper& config)
                                                    -> common::Result<heaters::SensorPtr> {
                                                  return heaters::SensorPtr(TRY(PrinterSensorCombined::New(config)));
                                                }),
                      nullptr});
}

}  // namespace zelto::extras::temperature_combined
