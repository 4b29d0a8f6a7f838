// The driver-independent half of a TMC driver: writes the cached registers to the chip
// at connect and at every enable, keeps the driver off while the motor is disabled
// when the stepper has no enable pin of its own ("toff" as a virtual enable), runs the
// error checks while enabled, measures the microstep phase against the stepper's step
// count, reports status, and offers SET_TMC_FIELD, SET_TMC_CURRENT, INIT_TMC and
// DUMP_TMC keyed by STEPPER.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/error.h"
#include "motionhost/internal/configfile/wrapper.h"
#include "motionhost/internal/extras/stepper_enable/stepper_enable.h"
#include "motionhost/internal/extras/tmc/error_check.h"
#include "motionhost/internal/extras/tmc/interfaces.h"
#include "motionhost/internal/extras/tmc/stallguard.h"
#include "motionhost/internal/gcode/command.h"
#include "motionhost/internal/gcode/dispatch.h"
#include "motionhost/internal/printer/printer.h"
#include "motionhost/internal/reactor/reactor.h"
#include "motionhost/internal/stepper/stepper.h"

namespace zelto::extras::tmc {

// What the command helper needs of the "toolhead" object.
class ToolheadInterface {
 public:
  virtual ~ToolheadInterface() = default;
  virtual double GetLastMoveTime() = 0;
  virtual void WaitMoves() = 0;
};

class TMCCommandHelper : public std::enable_shared_from_this<TMCCommandHelper> {
 public:
  static common::Result<std::shared_ptr<TMCCommandHelper>> New(const configfile::ConfigWrapper& config,
                                                               std::shared_ptr<MCUTMC> mcu_tmc,
                                                               std::shared_ptr<CurrentHelper> current_helper);
  common::Status SetupRegisterDump(std::vector<std::string> read_registers, ReadTranslate read_translate = {});
  // (phase offset or nothing, number of phases)
  std::pair<std::optional<int>, int> GetPhaseOffset() const;
  value::Value GetStatus(double eventtime) const;
  common::Status InitRegisters(std::optional<double> print_time = std::nullopt);

  common::Status CmdSetTmcField(gcode::GCodeCommand& gcmd);
  common::Status CmdInitTmc(gcode::GCodeCommand& gcmd);
  common::Status CmdSetTmcCurrent(gcode::GCodeCommand& gcmd);
  common::Status CmdDumpTmc(gcode::GCodeCommand& gcmd);

  // Event handlers (public for tests).
  common::Status HandleMcuIdentify();
  common::Status HandleConnect();
  common::Status HandleSyncMcuPos(const stepper::MCUStepper& stepper);
  const std::shared_ptr<TMCErrorCheck>& ErrorCheck() const { return echeck_helper_; }
  const std::shared_ptr<TMCStallguardDump>& StallguardDump() const { return record_helper_; }

 private:
  TMCCommandHelper(printer::Printer* printer, std::shared_ptr<MCUTMC> mcu_tmc,
                   std::shared_ptr<CurrentHelper> current_helper)
      : printer_(printer), mcu_tmc_(std::move(mcu_tmc)), current_helper_(std::move(current_helper)) {}
  void HandleStepperEnable(double print_time, bool enabled);
  common::Status DoEnable(double print_time);
  common::Status DoDisable(double print_time);
  common::Result<std::shared_ptr<ToolheadInterface>> LookupToolhead() const;
  common::Status DumpRegister(gcode::GCodeCommand& gcmd, const std::string& reg);
  FieldHelper& Fields() const { return mcu_tmc_->GetFields(); }

  printer::Printer* printer_;
  std::string stepper_name_;
  std::string name_;
  std::shared_ptr<MCUTMC> mcu_tmc_;
  std::shared_ptr<CurrentHelper> current_helper_;
  std::shared_ptr<stepper::MCUStepper> stepper_;
  std::optional<int> mcu_phase_offset_;
  std::optional<std::int64_t> toff_;
  stepper_enable::PrinterStepperEnable* stepper_enable_ = nullptr;
  reactor::MutexPtr enable_mutex_;
  std::vector<std::string> read_registers_;
  ReadTranslate read_translate_;
  std::shared_ptr<TMCErrorCheck> echeck_helper_;
  std::shared_ptr<TMCStallguardDump> record_helper_;
  bool start_state_ = false;
  gcode::GCodeDispatch* gcode_ = nullptr;
};

}  // namespace zelto::extras::tmc
