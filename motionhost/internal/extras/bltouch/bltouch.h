// The BLTouch servo-style Z probe ([bltouch]): its pin is deployed, stowed, reset and
// switched between modes by timed pulses on a control pin (a 20 ms PWM signal), and its
// trigger is read on a sensor pin set up as an endstop. The object is also "probe", so
// the probe commands, homing through the probe and levelling use it as any probe.
//
// Reactor only.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "common/error.h"
#include "motionhost/internal/configfile/printer_interface.h"
#include "motionhost/internal/configfile/wrapper.h"
#include "motionhost/internal/extras/bltouch/driver_probe.h"
#include "motionhost/internal/extras/probe/probe.h"
#include "motionhost/internal/extras/probe/probe_command.h"
#include "motionhost/internal/extras/probe/probe_endstop.h"
#include "motionhost/internal/mcu/endstop.h"
#include "motionhost/internal/mcu/pin_objects.h"

namespace zelto::extras::bltouch {

// Pulse widths (s) of the probe's commands.
const std::map<std::string, double>& Commands();
// How long the control pin is held for a command of `duration`: whole signal periods
// of what is left after the minimum command time, but never less than that time.
double PulseLength(double duration);

class BLTouchProbe final : public mcu::Endstop,
                           public probe::HardwareProbeSession,
                           public std::enable_shared_from_this<BLTouchProbe> {
 public:
  static common::Result<std::shared_ptr<BLTouchProbe>> New(const configfile::ConfigWrapper& config,
                                                           const probe::ProbeOffsetsHelper& offsets,
                                                           std::shared_ptr<probe::ProbeParameterHelper> params);

  // The hardware session.
  common::Result<probe::HardwareProbeSessionPtr> StartProbeSession(gcode::GCodeCommand& gcmd);
  common::Status RunProbe(gcode::GCodeCommand& gcmd) override;
  std::vector<probe::ProbeResultPtr> PullProbedResults() override;
  common::Status EndProbeSession() override;

  // The endstop of homing moves: the sensor's, with a wait step after each.
  mcu::MCU* GetMcu() const override { return sensor_->GetMcu(); }
  void AddStepper(const mcu::StepperPtr& s) override { sensor_->AddStepper(s); }
  std::vector<mcu::StepperPtr> GetSteppers() const override { return sensor_->GetSteppers(); }
  void SetDeferredRetract(bool enabled) override { sensor_->SetDeferredRetract(enabled); }
  reactor::CompletionPtr HomeStart(double print_time, double sample_time, int sample_count, double rest_time,
                                   bool triggered) override;
  double HomeWait(double home_end_time) override { return sensor_->HomeWait(home_end_time); }
  int QueryEndstop(double print_time) override { return sensor_->QueryEndstop(print_time); }

  common::Status CmdBltouchDebug(gcode::GCodeCommand& gcmd);
  common::Status CmdBltouchStore(gcode::GCodeCommand& gcmd);
  common::Status HandleConnect();
  const std::string& MultiState() const { return multi_; }

 private:
  BLTouchProbe() = default;
  void SyncMcuPrintTime();
  common::Status SyncPrintTime();
  void SendCmd(const std::string& cmd, double duration = 0.1);
  bool VerifyState(bool triggered);
  common::Status RaiseProbe();
  common::Status VerifyRaiseProbe();
  common::Status LowerProbe();
  common::Status TestSensor();
  common::Status SetOutputMode(const std::string& mode);
  common::Status StoreOutputMode(const std::string& mode);
  common::Status WaitTrigger();

  configfile::Printer* printer_ = nullptr;
  gcode::GCodeDispatch* gcode_ = nullptr;
  bool stow_on_each_sample_ = true;
  bool probe_touch_mode_ = false;
  std::shared_ptr<mcu::PWMPin> control_;
  mcu::EndstopPtr sensor_;
  double next_cmd_time_ = 0.;
  double action_end_time_ = 0.;
  reactor::CompletionPtr finish_home_complete_;
  reactor::CompletionPtr wait_trigger_complete_;
  std::string output_mode_;
  double next_test_time_ = 0.;
  bool pin_up_not_triggered_ = true;
  bool pin_up_touch_triggered_ = true;
  double pin_move_time_ = 0.68;
  std::unique_ptr<probe::DescendToEndstopHelper> homing_helper_;
  std::string multi_ = "OFF";
};

// The "bltouch" object (also "probe").
using PrinterBLTouch = DriverProbe<BLTouchProbe>;

// Registers the module "bltouch" (the one-word section only).
void Register();

}  // namespace zelto::extras::bltouch
