/*
 * Turns configuration sections into sensors and heaters, files them in lookup tables, and answers
 * the temperature commands from those tables. A heater section flows through SetupHeater to
 * SetupSensor, which picks a factory by `sensor_type`, then to Heater::New and RegisterSensor.
 * Sensor modules feed the factory table through SensorTypeLoader, so their sections must load
 * before a section that names their type. The ready event ends this phase: it opens the M105
 * report and adds the short wait names, which need the complete sensor list. After that, commands
 * only read the tables, and both wait loops poll GetTemp or CheckBusy about once a second.
 */
#include "motionhost/internal/extras/heaters/heaters.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <sstream>

#include "common/format.h"
#include "motionhost/internal/configfile/fileconfig.h"
#include "motionhost/internal/gcode/dispatch.h"
#include "motionhost/internal/logging/logging.h"
#include "motionhost/internal/printer/printer.h"
#include "motionhost/internal/reactor/reactor.h"
#include "motionhost/internal/toolhead/toolhead.h"

namespace zelto::heaters {

namespace {

// The tool head, when the host has one: it settles the queued moves before a target
// changes and while a wait runs. A configuration without a tool head has no moves to
// settle.
common::Result<std::shared_ptr<toolhead::ToolHead>> OptionalToolhead(const configfile::Printer& printer) {
  // A missing tool head is a success holding a null pointer, so callers test the pointer as well
  // as the result; only an object of another type is an error.
  configfile::ObjectPtr obj = printer.LookupObjectDefault("toolhead", nullptr);
  if (!obj) return std::shared_ptr<toolhead::ToolHead>();
  auto th = std::dynamic_pointer_cast<toolhead::ToolHead>(obj);
  if (!th) return common::Fail(printer.ConfigError("Internal error: toolhead object has wrong type"));
  return th;
}

common::Result<gcode::GCodeDispatch*> LookupGcode(const configfile::Printer& printer) {
  // The shared pointer from the lookup ends with this statement, so the raw pointer relies on the
  // printer keeping its own reference to the object.
  auto* gcode = dynamic_cast<gcode::GCodeDispatch*>(TRY(printer.LookupObject("gcode")).get());
  if (gcode == nullptr) return common::Fail(printer.ConfigError("Internal error: gcode object has wrong type"));
  return gcode;
}

const value::Value kNoValue;

}  // namespace

// Drops the event's arguments and gives the printer an empty value on success, so handlers here
// can be plain functions returning a Status.
configfile::EventHandler EventHandlerOf(std::function<common::Status()> fn) {
  return [fn = std::move(fn)](std::span<const value::Value>) -> common::Result<value::Value> {
    RETURN_IF_ERROR(fn());
    return kNoValue;
  };
}

// Stream extraction skips runs of blanks: "heater_generic  left   bed" gives "left bed", and a
// one-word section gives an empty string.
std::string JoinName(const std::string& section) {
  std::istringstream in(section);
  std::string word, out;
  in >> word;  // the module word
  while (in >> word) {
    if (!out.empty()) out += " ";
    out += word;
  }
  return out;
}

common::Result<std::shared_ptr<PrinterHeaters>> PrinterHeaters::New(const configfile::ConfigWrapper& config) {
  configfile::Printer* printer = config.GetPrinter();
  std::shared_ptr<PrinterHeaters> ph(new PrinterHeaters(printer));
  // A heater sends power only while the periodic statistics keep its deadline ahead;
  // the statistics object is loaded here so that heaters work in every configuration.
  (void)TRY(printer->LoadObject(config, "statistics", configfile::ObjectPtr()));
  RETURN_IF_ERROR(ph->RegisterCommands());
  // The event handlers stay with the printer, so they hold a weak pointer and do not keep this
  // object alive; once it is gone they do nothing and report success.
  std::weak_ptr<PrinterHeaters> weak = ph;
  printer->RegisterEventHandler("zelto:ready", EventHandlerOf([weak]() -> common::Status {
                                  auto self = weak.lock();
                                  if (!self) return common::Ok();
                                  self->hasStarted_ = true;
                                  // Names can be counted only when every section has registered
                                  // its sensors, hence at ready and not in RegisterSensor.
                                  return self->RegisterShortNames();
                                }));
  printer->RegisterEventHandler("gcode:request_restart", EventHandlerOf([weak]() -> common::Status {
                                  if (auto self = weak.lock()) self->TurnOffAllHeaters();
                                  return common::Ok();
                                }));
  return ph;
}

common::Status PrinterHeaters::RegisterCommands() {
  gcode::GCodeDispatch* gcode = TRY(LookupGcode(*printer_));
  // Unlike the event handlers, the commands capture a raw pointer: this object must live as long
  // as the dispatcher can run them.
  PrinterHeaters* self = this;
  RETURN_IF_ERROR(gcode->RegisterCommand(
      "M105", [self](gcode::GCodeCommand& g) { return self->CmdM105(g); }, {gcode::WhenNotReady()}));
  return gcode->RegisterCommand(
      "TURN_OFF_HEATERS", [self](gcode::GCodeCommand& g) { return self->CmdTurnOffHeaters(g); },
      {gcode::Desc("Turn off all heaters")});
}

void PrinterHeaters::AddSensorFactory(const std::string& sensor_type, SensorFactory factory) {
  sensorFactories_[sensor_type] = std::move(factory);
}

common::Status PrinterHeaters::LoadDefaultSensors() {
  // Set before loading, because a section loaded below may itself ask for a sensor; SetupSensor
  // would otherwise start this load again from inside itself.
  haveLoadSensors_ = true;
  auto fc = configfile::BuildFileConfig(kBuiltinSensorsConfig, kBuiltinSensorsName);
  if (!fc) {
    logging::Exceptionf("Unable to load temperature_sensors.cfg");
    return common::Fail(printer_->ConfigError("Cannot load config '%s'", std::string(kBuiltinSensorsName)));
  }
  auto file = std::make_shared<configfile::FileConfig>(std::move(*fc));
  // Options of the built-in file are tracked apart from the printer's own file.
  configfile::ConfigWrapper dconfig(printer_, file, nullptr, "printer");
  for (const std::string& section : file->Sections()) {
    // The first word selects the module. For a one-word section find returns npos, and substr then
    // yields the whole name.
    const std::string module = section.substr(0, section.find(' '));
    if (!printer::LookupModule(module)) {
      logging::Debugf("Skipping not ported sensor module '%s'", module);
      continue;
    }
    (void)TRY(printer_->LoadObject(dconfig, section));
  }
  return common::Ok();
}

common::Result<SensorPtr> PrinterHeaters::SetupSensor(const configfile::ConfigWrapper& config) {
  // Calculator mode is decided before `sensor_type` is read, so neither the built-in definitions
  // nor the named factory take part in it.
  if (IsCalculatorMode(*printer_)) {
    if (!SimulatedSensorFactory) return common::Fail(printer_->ConfigError("time_calculator module is not available"));
    return SimulatedSensorFactory(config);
  }
  if (!haveLoadSensors_) RETURN_IF_ERROR(LoadDefaultSensors());
  const std::string sensor_type = TRY(config.Get("sensor_type"));
  auto it = sensorFactories_.find(sensor_type);
  if (it == sensorFactories_.end()) {
    return common::Fail(printer_->ConfigError("Unknown temperature sensor '%s'", sensor_type));
  }
  // Called through a copy, because a factory may load modules that register the same type again,
  // which would replace the stored function while it runs.
  const SensorFactory factory = it->second;
  return factory(config);
}

common::Result<HeaterPtr> PrinterHeaters::SetupHeater(const configfile::ConfigWrapper& config,
                                                      const std::optional<std::string>& gcode_id) {
  // Heaters are keyed by the last word of the section alone, so "heater_generic bed" and "extruder
  // bed" clash even though their full names differ. LookupHeaterByName depends on this uniqueness.
  const std::string name = configfile::SectionLastWord(config.GetName());
  if (heaters_.contains(name)) return common::Fail(printer_->ConfigError("Heater %s already registered", name));
  SensorPtr sensor = TRY(SetupSensor(config));
  HeaterPtr heater = TRY(Heater::New(config, std::move(sensor)));
  heaters_[name] = heater;
  heaterOrder_.push_back(heater);
  RETURN_IF_ERROR(RegisterSensor(config, heater, gcode_id));
  // Holds full section names, while `heaters_` is keyed by short ones; the name is listed only
  // after the sensor registration has succeeded.
  availableHeaters_.push_back(config.GetName());
  return heater;
}

common::Status PrinterHeaters::RegisterSensor(const configfile::ConfigWrapper& config,
                                              std::shared_ptr<TemperatureSensor> sensor,
                                              const std::optional<std::string>& gcode_id) {
  const std::string& name = config.GetName();
  availableSensors_.push_back(name);
  gcode::GCodeDispatch* gcode = TRY(LookupGcode(*printer_));
  PrinterHeaters* self = this;
  RETURN_IF_ERROR(gcode->RegisterMuxCommand(
      "TEMPERATURE_WAIT", "SENSOR", name, [self](gcode::GCodeCommand& g) { return self->CmdTemperatureWait(g); },
      "Wait for a temperature on a sensor"));
  waitSensors_.emplace_back(name, sensor);
  std::optional<std::string> id = gcode_id;
  // An id passed by the caller wins over the section's option. Asking HasOption first keeps the
  // option optional: without either id the sensor can be waited for but stays out of M105.
  if (!id && config.GetFileConfig().HasOption(name, "gcode_id")) id = TRY(config.Get("gcode_id"));
  if (!id) return common::Ok();
  // Two sensors under one id would produce one M105 field with an ambiguous meaning, so the second
  // is refused instead of replacing the first.
  if (gcodeIDToSensor_.contains(*id)) {
    return common::Fail(printer_->ConfigError("G-Code sensor id %s already registered", *id));
  }
  gcodeIDToSensor_[*id] = std::move(sensor);
  return common::Ok();
}

// Counts how many sensors share each last word and registers the unambiguous ones. With
// "heater_generic chamber" and "temperature_sensor chamber" the count is 2 and "chamber" is
// skipped; with only one of them it becomes a key. A one-word section such as "extruder" is its
// own short name, so the erase step stops its key from being registered a second time.
common::Status PrinterHeaters::RegisterShortNames() {
  std::map<std::string, int> uses;
  for (const auto& [name, sensor] : waitSensors_) uses[configfile::SectionLastWord(name)]++;
  for (const auto& [name, sensor] : waitSensors_) uses.erase(name);  // a full name keeps its key
  gcode::GCodeDispatch* gcode = TRY(LookupGcode(*printer_));
  PrinterHeaters* self = this;
  for (const auto& [name, sensor] : waitSensors_) {
    const std::string short_name = configfile::SectionLastWord(name);
    auto it = uses.find(short_name);
    if (it == uses.end() || it->second != 1) continue;  // a short name of several sensors names none
    shortNames_[short_name] = sensor;
    RETURN_IF_ERROR(gcode->RegisterMuxCommand(
        "TEMPERATURE_WAIT", "SENSOR", short_name,
        [self](gcode::GCodeCommand& g) { return self->CmdTemperatureWait(g); }, "Wait for a temperature on a sensor"));
  }
  return common::Ok();
}

void PrinterHeaters::RegisterMonitor(const configfile::ConfigWrapper& config) {
  availableMonitors_.push_back(config.GetName());
}

common::Result<HeaterPtr> PrinterHeaters::LookupHeater(const std::string& name) const {
  auto it = heaters_.find(name);
  if (it == heaters_.end()) return common::Fail(printer_->ConfigError("Unknown heater '%s'", name));
  return it->second;
}

common::Result<HeaterPtr> PrinterHeaters::LookupHeaterByName(const std::string& name) const {
  // Short names are unique, so a full name's last word finds its heater.
  if (std::find(availableHeaters_.begin(), availableHeaters_.end(), name) != availableHeaters_.end()) {
    return LookupHeater(configfile::SectionLastWord(name));
  }
  return LookupHeater(name);
}

common::Result<std::vector<HeaterPtr>> PrinterHeaters::LookupHeaters(const std::vector<std::string>& names) const {
  std::vector<HeaterPtr> found;
  for (const std::string& name : names) found.push_back(TRY(LookupHeater(name)));
  return found;
}

value::Value PrinterHeaters::GetStatus(double) {
  return value::Map{{"available_heaters", value::Value(availableHeaters_)},
                    {"available_sensors", value::Value(availableSensors_)},
                    {"available_monitors", value::Value(availableMonitors_)}};
}

// Goes straight to each heater without touching the tool head, so queued moves do not delay it.
// The status can be ignored because a target of 0 is exempt from the range check.
void PrinterHeaters::TurnOffAllHeaters() {
  for (const HeaterPtr& heater : heaterOrder_) (void)heater->SetTemp(0.);
}

std::string PrinterHeaters::GetTempReport(double eventtime) const {
  if (!hasStarted_) return "T:0";
  std::string out;
  // The map is sorted by id, so the field order does not depend on the configuration: ids "T0" and
  // "B" give "B:60.0 /60.0 T0:199.8 /210.0", each field being reading and target.
  for (const auto& [id, sensor] : gcodeIDToSensor_) {
    auto [temp, target] = sensor->GetTemp(eventtime);
    if (!out.empty()) out += " ";
    out += common::Sprintf("%s:%.1f /%.1f", id, temp, target);
  }
  return out.empty() ? "T:0" : out;
}

common::Status PrinterHeaters::CmdM105(gcode::GCodeCommand& gcmd) {
  const std::string report = GetTempReport(printer_->GetReactor()->Monotonic());
  // The report travels in the acknowledgement when Ack accepts it; otherwise it goes out as a line
  // of its own, so it is sent once either way.
  if (!gcmd.Ack(report)) gcmd.RespondRaw(report);
  return common::Ok();
}

common::Status PrinterHeaters::CmdTurnOffHeaters(gcode::GCodeCommand&) {
  TurnOffAllHeaters();
  return common::Ok();
}

common::Status PrinterHeaters::SetTemperature(const HeaterPtr& heater, double temp, bool wait) {
  auto toolhead = TRY(OptionalToolhead(*printer_));
  // The callback is empty on purpose: registering it is what involves the move queue, and this
  // comes before SetTemp so that the queued moves are dealt with ahead of the new target.
  if (toolhead) toolhead->RegisterLookaheadCallback([](double) {});
  RETURN_IF_ERROR(heater->SetTemp(temp));
  // Switching off never waits for cooling, so a waiting command with target 0 returns at once.
  if (wait && temp != 0.) return WaitForTemperature(heater);
  return common::Ok();
}

common::Status PrinterHeaters::WaitForTemperature(const HeaterPtr& heater) {
  // In these modes the target is set but the wait takes no time, as the loop below is never
  // entered.
  if (HasStartArg(*printer_, "debugoutput") || IsCalculatorMode(*printer_)) return common::Ok();
  auto toolhead = TRY(OptionalToolhead(*printer_));
  gcode::GCodeDispatch* gcode = TRY(LookupGcode(*printer_));
  reactor::Reactor* reactor = printer_->GetReactor();
  double eventtime = reactor->Monotonic();
  // A shutdown ends the wait with success, so callers cannot take an Ok as proof that the target
  // was reached.
  while (!printer_->IsShutdown() && heater->CheckBusy(eventtime)) {
    if (toolhead) (void)toolhead->GetLastMoveTime();
    gcode->RespondRaw(GetTempReport(eventtime));
    // Pause lets other reactor work run and returns the wake-up time. The next round counts from
    // there, so a late wake-up shifts the following reports instead of bunching them.
    eventtime = reactor->Pause(eventtime + 1.);
  }
  return common::Ok();
}

common::Result<std::shared_ptr<TemperatureSensor>> PrinterHeaters::ResolveWaitSensor(const std::string& name) const {
  // A failed lookup is kept, not returned, since the name may still be a short one. If nothing
  // matches, its error is reported; an object that exists but is no sensor gets the "Unknown
  // temperature sensor" error instead.
  auto obj = printer_->LookupObject(name);
  if (obj) {
    if (auto s = std::dynamic_pointer_cast<TemperatureSensor>(*obj)) return s;
  }
  if (auto it = heaters_.find(name); it != heaters_.end()) return std::shared_ptr<TemperatureSensor>(it->second);
  if (auto it = shortNames_.find(name); it != shortNames_.end()) return it->second;
  if (!obj) return common::Fail(obj.error());
  return common::Fail(printer_->CommandError("Unknown temperature sensor '%s'", name));
}

common::Status PrinterHeaters::CmdTemperatureWait(gcode::GCodeCommand& gcmd) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  const std::string sensor_name = TRY(gcmd.Get("SENSOR"));
  const double min_temp = TRY(gcmd.GetFloatDefault("MINIMUM", -kInf));
  // MAXIMUM must lie strictly above MINIMUM: 50 and 50 is refused. Without MINIMUM the bound is
  // minus infinity, so any finite MAXIMUM passes.
  const double max_temp = TRY(gcmd.GetFloatDefault("MAXIMUM", kInf, {gcode::Above(min_temp)}));
  if (min_temp == -kInf && max_temp == kInf) {
    return common::Fail(printer_->CommandError("Error on 'TEMPERATURE_WAIT': missing MINIMUM or MAXIMUM."));
  }
  if (HasStartArg(*printer_, "debugoutput")) return common::Ok();
  // Not unwrapped here, because calculator mode replaces the error with its own text. With
  // "debugoutput" the command has already returned, so there an unknown name passes unnoticed.
  auto sensor = ResolveWaitSensor(sensor_name);
  if (IsCalculatorMode(*printer_)) {
    if (!sensor) return common::Fail(printer_->CommandError("Unknown temperature sensor '%s'", sensor_name));
    return common::Ok();
  }
  if (!sensor) return common::Fail(sensor.error());
  auto toolhead = TRY(OptionalToolhead(*printer_));
  gcode::GCodeDispatch* gcode = TRY(LookupGcode(*printer_));
  reactor::Reactor* reactor = printer_->GetReactor();
  double eventtime = reactor->Monotonic();
  while (!printer_->IsShutdown()) {
    const double temp = (*sensor)->GetTemp(eventtime).first;
    // Both ends count as reached, and an omitted bound is infinite: MINIMUM=50 alone ends at 50.0
    // or at 180.0.
    if (min_temp <= temp && temp <= max_temp) break;
    if (toolhead) (void)toolhead->GetLastMoveTime();
    gcode->RespondRaw(GetTempReport(eventtime));
    eventtime = reactor->Pause(eventtime + 1.);
  }
  return common::Ok();
}

common::Result<std::shared_ptr<PrinterHeaters>> LoadHeaters(const configfile::ConfigWrapper& config) {
  configfile::Printer* printer = config.GetPrinter();
  auto heaters = std::dynamic_pointer_cast<PrinterHeaters>(TRY(printer->LoadObject(config, "heaters")));
  if (!heaters) return common::Fail(printer->ConfigError("Internal error: heaters object has wrong type"));
  return heaters;
}

std::function<common::Result<configfile::ObjectPtr>(const configfile::ConfigWrapper&)> SensorTypeLoader(
    std::string sensor_type, SensorFactory factory) {
  return [sensor_type = std::move(sensor_type),
          factory = std::move(factory)](const configfile::ConfigWrapper& config) -> common::Result<configfile::ObjectPtr> {
    auto heaters = TRY(LoadHeaters(config));
    // The factory is copied, not moved, so the same loader can run again for another
    // configuration.
    heaters->AddSensorFactory(sensor_type, factory);
    return configfile::ObjectPtr();
  };
}

// Must run before LoadHeaters, which can create the object only through this module entry.
void Register() {
  printer::RegisterModule(
      "heaters", printer::Module{[](const configfile::ConfigWrapper& config) -> common::Result<configfile::ObjectPtr> {
                                   return TRY(PrinterHeaters::New(config));
                                 },
                                 nullptr});
}

}  // namespace zelto::heaters
