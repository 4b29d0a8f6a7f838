// The options a load-cell probe reads for its tare, trigger and filter: each is read
// once from the section and answers, for every probing command, the value to use: the
// command's own parameter of the option's upper-case name when it gives one, else the
// configured (or last set) value. Floating-point bounds of the configuration hold for
// the parameters too; integer bounds only for the configuration.
//
// LoadCellProbeConfigHelper owns the tare time, the trigger force and the force safety
// limit, derives the tare's sample count and the grams per count, and registers
// LOAD_CELL_UPDATE_TRIGGER_FORCE.
//
// Everything runs on the reactor.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "common/error.h"
#include "motionhost/internal/configfile/wrapper.h"
#include "motionhost/internal/extras/load_cell/load_cell.h"
#include "motionhost/internal/gcode/command.h"

namespace zelto::load_cell_probe {

// Bounds of a floating-point value; unset ones do not apply.
struct Bounds {
  std::optional<double> min, max, above, below;
};

class ParamHelper {
 public:
  static common::Result<ParamHelper> NewInt(const configfile::ConfigWrapper& config, const std::string& name,
                                            std::optional<int> def, std::optional<int> min, std::optional<int> max);
  static common::Result<ParamHelper> NewFloat(const configfile::ConfigWrapper& config, const std::string& name,
                                              std::optional<double> def, Bounds bounds);
  // Nothing is read when the section lacks the option: its value stays unset.
  static common::Result<ParamHelper> NewOptionalFloat(const configfile::ConfigWrapper& config, const std::string& name,
                                                      Bounds bounds);
  static common::Result<ParamHelper> NewFloatList(const configfile::ConfigWrapper& config, const std::string& name,
                                                  std::vector<double> def, std::optional<double> above,
                                                  std::optional<double> below, std::optional<int> max_len);

  void SetValue(double value) { value_ = value; }
  // Each getter returns the recorded value without a command.
  common::Result<std::int64_t> GetInt(const gcode::GCodeCommand* gcmd) const;
  common::Result<double> GetFloat(const gcode::GCodeCommand* gcmd) const;
  common::Result<std::optional<double>> GetOptionalFloat(const gcode::GCodeCommand* gcmd) const;
  // A command's list is checked against `above` and `below` where given, else against
  // the recorded bounds.
  common::Result<std::vector<double>> GetFloatList(const gcode::GCodeCommand* gcmd, std::optional<double> above,
                                                   std::optional<double> below) const;
  // The command's parameter when it reads as a number, else the recorded double.
  std::optional<double> LastValue(const gcode::GCodeCommand* gcmd) const;
  const std::string& Name() const { return name_; }

 private:
  using Value = std::variant<std::monostate, std::int64_t, double, std::vector<double>>;
  ParamHelper(const configfile::ConfigWrapper& config, std::string name) : section_(config.GetName()), name_(std::move(name)) {}
  std::string ParamName() const { return gcode::ToUpper(name_); }
  double RecordedDouble() const;
  common::Status ValidateFloatList(const gcode::GCodeCommand* gcmd, const std::vector<double>& values,
                                   std::optional<double> above, std::optional<double> below) const;

  std::string section_;
  std::string name_;
  Value value_;
  Bounds bounds_;
  std::optional<int> max_len_;
};

// The rate filters and tare work with: the exact one when the sensor has it.
double SensorSamplesPerSecond(load_cell::Sensor& sensor);
// Bounds as messages print them: "80.0", "0.1", "1e-05", "+Inf".
std::string PyFloat(double v);

class LoadCellProbeConfigHelper {
 public:
  static common::Result<std::unique_ptr<LoadCellProbeConfigHelper>> New(const configfile::ConfigWrapper& config,
                                                                        load_cell::LoadCell& load_cell);

  // The tare's samples: tare_time worth, at least 2.
  common::Result<std::int64_t> GetTareSamples(const gcode::GCodeCommand* gcmd) const;
  common::Result<double> GetTriggerForceGrams(const gcode::GCodeCommand* gcmd) const;
  double GetSafetyLimitGrams(const gcode::GCodeCommand* gcmd) const;
  std::pair<std::int64_t, std::int64_t> GetSafetyRange() const { return sensor_->GetRange(); }
  common::Result<double> GetGramsPerCount() const;
  const ParamHelper& TriggerForceParam() const { return trigger_force_; }
  common::Status CmdSetTriggerForce(gcode::GCodeCommand& gcmd);

 private:
  LoadCellProbeConfigHelper(load_cell::LoadCell& lc, ParamHelper tare_time, ParamHelper trigger_force,
                            ParamHelper safety_limit)
      : load_cell_(lc),
        sensor_(lc.GetSensor()),
        tare_time_(std::move(tare_time)),
        trigger_force_(std::move(trigger_force)),
        force_safety_limit_(std::move(safety_limit)) {}

  load_cell::LoadCell& load_cell_;
  load_cell::SensorPtr sensor_;
  ParamHelper tare_time_;
  ParamHelper trigger_force_;
  ParamHelper force_safety_limit_;
};

}  // namespace zelto::load_cell_probe
