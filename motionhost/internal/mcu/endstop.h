// Endstops: the pin object a microcontroller makes for the pin type "endstop". An
// endstop owns a trigger group (TriggerDispatch) whose first trsync lives on the
// endstop's microcontroller; steppers of other microcontrollers join the group with
// AddStepper. The homing engine drives the Endstop interface, which the simulated
// endstop of calculator mode implements too.
//
// Calling order for one homing move: HomeStart, then SetDeferredRetract if wanted
// (starting clears it), then HomeWait. Everything runs on the reactor; HomeWait
// suspends the calling callback until the group triggers.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "motionhost/internal/mcu/mcu.h"
#include "motionhost/internal/mcu/stepper_iface.h"
#include "motionhost/internal/mcu/trsync.h"
#include "motionhost/internal/pins/pins.h"
#include "motionhost/internal/reactor/reactor.h"

namespace zelto::mcu {

class Endstop : public pins::PinObject {
 public:
  virtual MCU* GetMcu() const = 0;
  virtual void AddStepper(const StepperPtr& s) = 0;
  virtual std::vector<StepperPtr> GetSteppers() const = 0;
  virtual void SetDeferredRetract(bool enabled) = 0;
  // Arms the endstop and its group; the completion is done when the group triggers
  // (true when that was a failure).
  virtual reactor::CompletionPtr HomeStart(double printTime, double sampleTime, int sampleCount, double restTime,
                                           bool triggered) = 0;
  // The print time of the trigger, or 0.0 when the move ended without one. Raises the
  // command error "Communication timeout during homing".
  virtual double HomeWait(double homeEndTime) = 0;
  // The pin level (0 or 1, in the pin's logic).
  virtual int QueryEndstop(double printTime) = 0;
};
using EndstopPtr = std::shared_ptr<Endstop>;

// What handlers of "homing:homing_move_begin" and "homing:homing_move_end" read of the
// homing move their one argument carries (as value::Value::Object<HomingMoveEndstops>):
// the endstops it homes against, each naming the steppers it stops.
class HomingMoveEndstops {
 public:
  virtual ~HomingMoveEndstops() = default;
  virtual std::vector<EndstopPtr> GetMcuEndstops() const = 0;
};

class MCUEndstop final : public Endstop, public std::enable_shared_from_this<MCUEndstop> {
 public:
  static std::shared_ptr<MCUEndstop> New(MCU& m, const pins::PinParams& params);

  MCU* GetMcu() const override { return mcu; }
  const std::shared_ptr<chelper::CommandQueue>& GetCommandQueue() const { return dispatch->GetCommandQueue(); }
  int GetTrsyncOid() const { return dispatch->GetOid(); }
  int GetOid() const { return oid; }
  TriggerDispatch& GetDispatch() { return *dispatch; }

  void SetDeferredRetract(bool enabled) override { dispatch->SetDeferredRetract(enabled); }
  void AddStepper(const StepperPtr& s) override { dispatch->AddStepper(s); }
  std::vector<StepperPtr> GetSteppers() const override { return dispatch->GetSteppers(); }

  reactor::CompletionPtr HomeStart(double printTime, double sampleTime, int sampleCount, double restTime,
                                   bool triggered) override;
  double HomeWait(double homeEndTime) override;
  int QueryEndstop(double printTime) override;

 private:
  MCUEndstop(MCU& m, const pins::PinParams& params);
  common::Status BuildConfig();

  MCU* mcu;
  std::string pin;
  int pullup = 0;
  int invert = 0;
  int oid = 0;
  std::shared_ptr<serialhdl::CommandWrapper> homeCmd;
  std::shared_ptr<serialhdl::CommandQueryWrapper> queryCmd;
  std::uint64_t restTicks = 0;
  std::unique_ptr<TriggerDispatch> dispatch;
};

}  // namespace zelto::mcu
