// The printer object "heaters": the registry through which every heater and every
// temperature sensor is created and found. It keeps the sensor factories by
// `sensor_type` (loading the built-in sensor definitions on first use), creates heaters
// and sensors, registers them for the temperature commands, and serves M105,
// TURN_OFF_HEATERS, TEMPERATURE_WAIT and the target setting behind M104/M109,
// M140/M190 and SET_HEATER_TEMPERATURE, with the wait for a target.
//
// Threads: everything here runs on the reactor; the wait loops suspend only the command
// that waits. The maps are written only while the configuration loads.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "motionhost/internal/configfile/printer_interface.h"
#include "motionhost/internal/configfile/wrapper.h"
#include "motionhost/internal/extras/heaters/heater.h"
#include "motionhost/internal/extras/heaters/sensor.h"
#include "motionhost/internal/gcode/command.h"
#include "motionhost/internal/value/value.h"

namespace zelto::heaters {

// Calculator mode builds every sensor with this factory instead of its `sensor_type`;
// the print-time calculator sets it at program start.
inline SensorFactory SimulatedSensorFactory;

// The name under which the built-in sensor definitions are parsed, and their text.
inline constexpr const char* kBuiltinSensorsName = "temperature_sensors.cfg";
extern const char* const kBuiltinSensorsConfig;

class PrinterHeaters final : public configfile::PrinterObject,
                             public configfile::StatusProvider,
                             public std::enable_shared_from_this<PrinterHeaters> {
 public:
  static common::Result<std::shared_ptr<PrinterHeaters>> New(const configfile::ConfigWrapper& config);

  // A later registration under the same name replaces the earlier one.
  void AddSensorFactory(const std::string& sensor_type, SensorFactory factory);
  common::Result<SensorPtr> SetupSensor(const configfile::ConfigWrapper& config);
  common::Result<HeaterPtr> SetupHeater(const configfile::ConfigWrapper& config,
                                        const std::optional<std::string>& gcode_id = std::nullopt);
  // Makes the section a TEMPERATURE_WAIT target and, with a G-code id (given, or the
  // section's `gcode_id`), part of the M105 report.
  common::Status RegisterSensor(const configfile::ConfigWrapper& config, std::shared_ptr<TemperatureSensor> sensor,
                                const std::optional<std::string>& gcode_id = std::nullopt);
  void RegisterMonitor(const configfile::ConfigWrapper& config);
  // By short name; the configuration error "Unknown heater '%s'" otherwise.
  common::Result<HeaterPtr> LookupHeater(const std::string& name) const;
  // By full section name ("extruder tool_0"), else by short name; the error of
  // LookupHeater otherwise. For callers handed either form (the API, lists built from
  // GetAllHeaters).
  common::Result<HeaterPtr> LookupHeaterByName(const std::string& name) const;
  // LookupHeater for each short name, in order; the first failure's error.
  common::Result<std::vector<HeaterPtr>> LookupHeaters(const std::vector<std::string>& names) const;
  const std::vector<std::string>& GetAllHeaters() const { return availableHeaters_; }
  common::Status SetTemperature(const HeaterPtr& heater, double temp, bool wait);
  void TurnOffAllHeaters();
  value::Value GetStatus(double eventtime) override;

  // The M105 report for `eventtime`: "T:0" before ready or without G-code ids.
  std::string GetTempReport(double eventtime) const;

 private:
  explicit PrinterHeaters(configfile::Printer* printer) : printer_(printer) {}
  common::Status RegisterCommands();
  common::Status LoadDefaultSensors();
  common::Status WaitForTemperature(const HeaterPtr& heater);
  // The sensor a TEMPERATURE_WAIT names: an object of that full name, else a heater or
  // sensor of that short name.
  common::Result<std::shared_ptr<TemperatureSensor>> ResolveWaitSensor(const std::string& name) const;
  // Short names as further TEMPERATURE_WAIT keys, where they name one sensor and no
  // full name takes them.
  common::Status RegisterShortNames();
  common::Status CmdM105(gcode::GCodeCommand& gcmd);
  common::Status CmdTurnOffHeaters(gcode::GCodeCommand& gcmd);
  common::Status CmdTemperatureWait(gcode::GCodeCommand& gcmd);

  configfile::Printer* printer_;
  std::map<std::string, SensorFactory> sensorFactories_;
  std::map<std::string, HeaterPtr> heaters_;
  std::vector<HeaterPtr> heaterOrder_;
  std::map<std::string, std::shared_ptr<TemperatureSensor>> gcodeIDToSensor_;
  std::vector<std::string> availableHeaters_, availableSensors_, availableMonitors_;
  // Full section name -> sensor, for the short-name keys of TEMPERATURE_WAIT.
  std::vector<std::pair<std::string, std::shared_ptr<TemperatureSensor>>> waitSensors_;
  std::map<std::string, std::shared_ptr<TemperatureSensor>> shortNames_;
  bool hasStarted_ = false;
  bool haveLoadSensors_ = false;
};

// The object "heaters", loaded (created when missing) with `config`; the configuration
// error "Internal error: heaters object has wrong type" for another object.
common::Result<std::shared_ptr<PrinterHeaters>> LoadHeaters(const configfile::ConfigWrapper& config);

// The words after the first, joined by single blanks.
std::string JoinName(const std::string& section);
bool HasStartArg(const configfile::Printer& printer, std::string_view name);
bool IsCalculatorMode(const configfile::Printer& printer);
// An event handler that runs `fn`; its error, if any, is the handler's error.
configfile::EventHandler EventHandlerOf(std::function<common::Status()> fn);

// The loader of a sensor module's one-word section: it registers `factory` under
// `sensor_type` and creates no printer object.
std::function<common::Result<configfile::ObjectPtr>(const configfile::ConfigWrapper&)> SensorTypeLoader(
    std::string sensor_type, SensorFactory factory);

// Registers the module "heaters".
void Register();

}  // namespace zelto::heaters
