// The plainest probe, the section [probe]: a switch on a microcontroller endstop pin,
// reached by driving Z down until the pin triggers, with G-code scripts that deploy and
// stow it. Its pieces serve other probe kinds too: the endstop wrapper (the hardware
// session), the descent helper (one probing move toward the lowest allowed Z), the
// hand-over of the Z steppers to the endstop once the boards are identified, and the
// probe's virtual endstop, the pin chip "probe" with its one pin "z_virtual_endstop"
// through which a Z rail homes with the probe.
#pragma once

#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "motionhost/internal/configfile/printer_interface.h"
#include "motionhost/internal/configfile/wrapper.h"
#include "motionhost/internal/extras/gcode_macro/gcode_macro.h"
#include "motionhost/internal/extras/probe/probe.h"
#include "motionhost/internal/extras/probe/probe_command.h"
#include "motionhost/internal/mcu/endstop.h"
#include "motionhost/internal/pins/pins.h"
#include "motionhost/internal/stepper/rail.h"

namespace zelto::probe {

// A G-code template of the macro module: rendered, then run as a script.
using TemplatePtr = std::shared_ptr<gcode_macro::TemplateRenderer>;

// The option as a template of the macro module, or its plain text when the host has no
// macro module.
common::Result<TemplatePtr> LoadProbeTemplate(const configfile::ConfigWrapper& config, const std::string& option);

// Hands every Z stepper of the kinematics to the callback once the boards are
// identified.
void LookupZSteppers(const configfile::ConfigWrapper& config, std::function<void(const mcu::StepperPtr&)> add_stepper);
// The Z target of a probing descent: position_min of the Z endstop section, else
// minimum_z_position of [printer], else 0.
common::Result<double> LookupMinimumZ(const configfile::ConfigWrapper& config);

// One probing descent per call, each turned into a probe result.
class DescendToEndstopHelper {
 public:
  static common::Result<std::unique_ptr<DescendToEndstopHelper>> New(const configfile::ConfigWrapper& config,
                                                                     mcu::EndstopPtr endstop,
                                                                     const ProbeOffsetsHelper& offsets,
                                                                     std::shared_ptr<ProbeParameterHelper> params,
                                                                     bool always_check_movement);
  common::Status DescendUntilTrigger(gcode::GCodeCommand& gcmd);
  std::vector<ProbeResultPtr> PullTriggerPositions();
  void ClearTriggerPositions() { results_.clear(); }
  double ZMinPosition() const { return z_min_position_; }

 private:
  DescendToEndstopHelper() = default;
  configfile::Printer* printer_ = nullptr;
  mcu::EndstopPtr mcu_probe_;
  ProbeOffsetsHelper offsets_;
  std::shared_ptr<ProbeParameterHelper> param_helper_;
  bool always_check_movement_ = false;
  double z_min_position_ = 0;
  std::vector<ProbeResult> results_;
};

// The hardware session of [probe]: deploys and stows with the two scripts around each
// descent ("OFF"), or once around a whole session when the probe stays deployed
// ("FIRST", then "ON").
class ProbeEndstopWrapper final : public HardwareProbeSession,
                                  public RetractReporting,
                                  public std::enable_shared_from_this<ProbeEndstopWrapper> {
 public:
  static common::Result<std::shared_ptr<ProbeEndstopWrapper>> New(const configfile::ConfigWrapper& config,
                                                                  const ProbeOffsetsHelper& offsets,
                                                                  std::shared_ptr<ProbeParameterHelper> params);

  common::Result<HardwareProbeSessionPtr> StartProbeSession(gcode::GCodeCommand& gcmd);
  common::Status EndProbeSession() override;
  std::vector<ProbeResultPtr> PullProbedResults() override;
  common::Status RunProbe(gcode::GCodeCommand& gcmd) override;
  bool RetractedAfterProbe() override { return false; }
  int QueryEndstop(double print_time) { return mcu_endstop_->QueryEndstop(print_time); }
  const std::string& MultiState() const { return multi_; }
  const mcu::EndstopPtr& Endstop() const { return mcu_endstop_; }

 private:
  ProbeEndstopWrapper() = default;
  common::Status RunDeployScript(bool deploy);

  configfile::Printer* printer_ = nullptr;
  bool stow_on_each_sample_ = true;
  TemplatePtr activate_gcode_, deactivate_gcode_;
  gcode::GCodeDispatch* gcode_ = nullptr;
  mcu::EndstopPtr mcu_endstop_;
  std::unique_ptr<DescendToEndstopHelper> homing_helper_;
  std::string multi_ = "OFF";
};

// The probe's virtual Z endstop, the pin chip "probe". A rail whose endstop pin is
// "probe:z_virtual_endstop" takes its position_endstop from here and homes Z through
// probe sessions; the endstop itself cannot run a homing move.
class HomingViaProbeHelper final : public pins::Chip,
                                   public mcu::Endstop,
                                   public stepper::PositionEndstopProvider,
                                   public std::enable_shared_from_this<HomingViaProbeHelper> {
 public:
  static common::Result<std::shared_ptr<HomingViaProbeHelper>> New(const configfile::ConfigWrapper& config,
                                                                   double position_endstop,
                                                                   QueryEndstopFn query_endstop);

  common::Result<pins::PinObjectPtr> SetupPin(const std::string& pin_type, const pins::PinParams& params) override;
  double GetPositionEndstop() override { return position_endstop_; }

  mcu::MCU* GetMcu() const override { return nullptr; }
  void AddStepper(const mcu::StepperPtr&) override {}
  std::vector<mcu::StepperPtr> GetSteppers() const override { return {}; }
  void SetDeferredRetract(bool) override {}
  reactor::CompletionPtr HomeStart(double, double, int, double, bool) override;
  double HomeWait(double) override;
  int QueryEndstop(double print_time) override { return query_endstop_ ? query_endstop_(print_time) : 0; }

 private:
  HomingViaProbeHelper() = default;
  double position_endstop_ = 0;
  QueryEndstopFn query_endstop_;
};

// The object of [probe], registered as "probe".
class PrinterProbe final : public configfile::PrinterObject, public configfile::StatusProvider, public Probe {
 public:
  static common::Result<std::shared_ptr<PrinterProbe>> New(const configfile::ConfigWrapper& config);

  std::array<double, 3> GetOffsets(gcode::GCodeCommand*) override { return probe_offsets_.GetOffsets(); }
  common::Result<ProbeParams> GetProbeParams(gcode::GCodeCommand* gcmd) override {
    return param_helper_->GetProbeParams(gcmd);
  }
  common::Result<ProbeSessionPtr> StartProbeSession(gcode::GCodeCommand& gcmd) override {
    return probe_session_->StartProbeSession(gcmd);
  }
  value::Value GetStatus(double eventtime) override { return cmd_helper_->GetStatus(eventtime); }

  ProbeEndstopWrapper& EndstopWrapper() { return *mcu_probe_; }
  ProbeCommandHelper& CommandHelper() { return *cmd_helper_; }

 private:
  PrinterProbe() = default;
  ProbeOffsetsHelper probe_offsets_;
  std::shared_ptr<ProbeParameterHelper> param_helper_;
  std::shared_ptr<ProbeEndstopWrapper> mcu_probe_;
  std::shared_ptr<SampleAveragingHelper> probe_session_;
  std::unique_ptr<ProbeCommandHelper> cmd_helper_;
  // The pin registry keeps the chip by plain pointer, so the probe keeps it alive.
  std::shared_ptr<HomingViaProbeHelper> virtual_endstop_;
};

common::Result<configfile::ObjectPtr> LoadConfig(const configfile::ConfigWrapper& config);
// Registers the module "probe".
void Register();

}  // namespace zelto::probe
