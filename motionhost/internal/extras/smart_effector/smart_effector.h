// The Smart Effector probe of delta printers ([smart_effector]): a nozzle-contact probe
// whose trigger is an ordinary probe endstop pin, programmed (sensitivity, reset) over
// an optional control pin by a bit train. Probing may lower the tool head's
// acceleration for the probing move and waits a recovery time before each probe. The
// object is also "probe".
//
// Reactor only.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/error.h"
#include "motionhost/internal/configfile/printer_interface.h"
#include "motionhost/internal/configfile/wrapper.h"
#include "motionhost/internal/extras/bltouch/driver_probe.h"
#include "motionhost/internal/extras/probe/probe.h"
#include "motionhost/internal/extras/probe/probe_command.h"
#include "motionhost/internal/extras/probe/probe_endstop.h"
#include "motionhost/internal/mcu/mcu.h"
#include "motionhost/internal/serialhdl/cmdwrapper.h"

namespace zelto::extras::smart_effector {

// Seconds per bit of the control train.
inline constexpr double kBitTime = 0.001;

// The bits of a command, most significant first: per byte the preamble 0 0 1 0, bits
// 7..4, the inverse of bit 4, bits 3..0, the inverse of bit 0.
std::vector<int> EncodeCommand(const std::vector<std::uint8_t>& bytes);

// The level changes of a bit train from `start` on an output whose idle level is
// `invert` (a 1 bit drives the active level), ending at the idle level; and the print
// time after the train.
struct BitTrain {
  std::vector<std::pair<double, int>> changes;
  double end = 0;
};
BitTrain PlanBits(double start, const std::vector<int>& bits, int invert);

// What the probe needs of the tool head.
class EffectorToolHead {
 public:
  virtual ~EffectorToolHead() = default;
  virtual common::Status WaitMoves() = 0;
  virtual double GetLastMoveTime() = 0;
  virtual common::Status Dwell(double delay) = 0;
  virtual value::Value GetStatus(double eventtime) = 0;
};
// The object as that view: itself when it offers it, a view of the real tool head, else
// the configuration error "Internal error: toolhead object has wrong type".
common::Result<std::shared_ptr<EffectorToolHead>> AsEffectorToolHead(const configfile::ObjectPtr& obj);

// The control pin: a digital output of its own on the microcontroller, driven by timed
// level changes.
class ControlPinHelper : public std::enable_shared_from_this<ControlPinHelper> {
 public:
  static std::shared_ptr<ControlPinHelper> New(mcu::MCU* mcu, const pins::PinParams& params);
  // Sends the train from `start`; the print time after it.
  double WriteBits(double start, const std::vector<int>& bits);

 private:
  ControlPinHelper() = default;
  common::Status BuildConfig();

  mcu::MCU* mcu_ = nullptr;
  std::string pin_;
  int start_value_ = 0;
  int invert_ = 0;
  int oid_ = -1;
  std::shared_ptr<serialhdl::CommandWrapper> set_cmd_;
};

class SmartEffectorProbe final : public probe::HardwareProbeSession,
                                 public std::enable_shared_from_this<SmartEffectorProbe> {
 public:
  static common::Result<std::shared_ptr<SmartEffectorProbe>> New(const configfile::ConfigWrapper& config,
                                                                 const probe::ProbeOffsetsHelper& offsets,
                                                                 std::shared_ptr<probe::ProbeParameterHelper> params);

  common::Result<probe::HardwareProbeSessionPtr> StartProbeSession(gcode::GCodeCommand& gcmd);
  common::Status RunProbe(gcode::GCodeCommand& gcmd) override;
  std::vector<probe::ProbeResultPtr> PullProbedResults() override;
  common::Status EndProbeSession() override;
  int QueryEndstop(double print_time) { return wrapper_->QueryEndstop(print_time); }

  // Around every probe: the probing acceleration and the recovery dwell, and the
  // acceleration put back.
  common::Status PrepareProbe();
  common::Status FinishProbe();

  common::Status CmdSetSmartEffector(gcode::GCodeCommand& gcmd);
  common::Status CmdResetSmartEffector(gcode::GCodeCommand& gcmd);

 private:
  SmartEffectorProbe() = default;
  common::Status SendCommand(const std::vector<std::uint8_t>& bytes);

  configfile::Printer* printer_ = nullptr;
  gcode::GCodeDispatch* gcode_ = nullptr;
  double probe_accel_ = 0;
  double recovery_time_ = 0.4;
  std::shared_ptr<probe::ProbeEndstopWrapper> wrapper_;
  probe::HardwareProbeSessionPtr probe_session_;
  std::shared_ptr<ControlPinHelper> control_pin_;
  double old_max_accel_ = 0;
};

// The "smart_effector" object (also "probe").
using PrinterSmartEffector = bltouch::DriverProbe<SmartEffectorProbe>;

// Registers the module "smart_effector" (the one-word section only).
void Register();

}  // namespace zelto::extras::smart_effector
