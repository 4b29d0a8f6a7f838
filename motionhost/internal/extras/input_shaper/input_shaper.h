// The printer object "input_shaper": shaped step generation for every stepper that
// moves with the tool head, per axis X, Y and Z. Each axis keeps a shaper type, a
// damping ratio and a frequency (0: unshaped), turned into pulses by the shaper
// definitions and handed to an input-shaper kinematics wrapped around each stepper's
// own kinematics. SET_INPUT_SHAPER changes and reports the settings.
//
// Everything runs on the reactor thread.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "motionhost/internal/chelper/handles.h"
#include "motionhost/internal/configfile/wrapper.h"
#include "motionhost/internal/extras/shaper_defs/shaper_defs.h"
#include "motionhost/internal/gcode/command.h"
#include "motionhost/internal/printer/printer.h"
#include "motionhost/internal/stepper/stepper.h"

namespace zelto::extras::input_shaper {

// Makes an error of the caller's kind (configuration or command) from a format.
using ErrorFn = shaper_defs::ErrorFn;

class InputShaperParams {
 public:
  static common::Result<InputShaperParams> New(const std::string& axis, const configfile::ConfigWrapper& config);
  const std::string& GetShaperType() const { return shaper_type_; }
  double GetShaperFreq() const { return shaper_freq_; }
  double GetDampingRatio() const { return damping_ratio_; }
  common::Status Update(gcode::GCodeCommand& gcmd);
  // (pulses, empty for none) of the settings, each optionally overridden.
  common::Result<shaper_defs::Pulses> GetShaper(std::optional<std::string> type, std::optional<double> freq,
                                                std::optional<double> damping, const ErrorFn& error_fn) const;
  std::vector<std::pair<std::string, std::string>> StatusPairs() const;

 private:
  std::string axis_;
  std::string shaper_type_;
  double damping_ratio_ = 0.1;
  double shaper_freq_ = 0.;
};

class AxisInputShaper {
 public:
  static common::Result<AxisInputShaper> New(const std::string& axis, const configfile::ConfigWrapper& config);
  std::string GetName() const { return "shaper_" + axis_; }
  const InputShaperParams& GetParams() const { return params_; }
  const shaper_defs::Pulses& GetShaper() const { return pulses_; }
  bool IsEnabled() const { return !pulses_.A.empty(); }
  common::Status Update(gcode::GCodeCommand& gcmd);
  // Hands the pulses to one input-shaper kinematics; false when it refused them (the
  // axis is then disabled and runs unshaped there).
  bool SetShaperKinematics(chelper::StepperKinematics sk);
  void DisableShaping();
  void EnableShaping();
  void Report(gcode::GCodeCommand& gcmd) const;

 private:
  std::string axis_;
  InputShaperParams params_;
  shaper_defs::Pulses pulses_;
  std::optional<shaper_defs::Pulses> saved_;
};

class InputShaper final : public configfile::PrinterObject, public std::enable_shared_from_this<InputShaper> {
 public:
  static common::Result<std::shared_ptr<InputShaper>> New(const configfile::ConfigWrapper& config);
  ~InputShaper() override;
  std::vector<AxisInputShaper>& GetShapers() { return shapers_; }
  common::Status DisableShaping();
  common::Status EnableShaping();
  common::Status CmdSetInputShaper(gcode::GCodeCommand& gcmd);
  common::Status Connect();

 private:
  explicit InputShaper(printer::Printer* printer) : printer_(printer) {}
  common::Status UpdateInputShaping(const ErrorFn& error_fn);
  common::Status UpdateKinematics();

 public:
  std::optional<chelper::StepperKinematics> GetInputShaperStepperKinematics(stepper::MCUStepper& s);
  void CheckScanWindows();

  printer::Printer* printer_;
  bool connected_ = false;
  std::vector<AxisInputShaper> shapers_;
  std::vector<chelper::StepperKinematics> is_sks_;
  std::vector<chelper::StepperKinematics> orig_sks_;
};

// Registers the module "input_shaper".
void Register();

}  // namespace zelto::extras::input_shaper
