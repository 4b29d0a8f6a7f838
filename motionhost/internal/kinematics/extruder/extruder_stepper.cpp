/*
 * Builds the filament motor from its config section, registers its G-code commands and keeps its
 * step kernel in line with the pressure advance and the extruder queue it follows. Configured
 * advance values wait for the connect event, while later changes come through commands. A change
 * that alters the smoothing window, the rotation distance or the queue first flushes step
 * generation, so moves already queued are stepped under the old settings. Changes of window or
 * queue then have the motion queuing object check its scan windows again. Handlers and callbacks
 * hold the stepper weakly and do nothing once it is gone.
 */
#include "motionhost/internal/kinematics/extruder/extruder_stepper.h"

#include <cmath>

#include "common/format.h"
#include "motionhost/internal/errors/errors.h"
#include "motionhost/internal/extras/motion_queuing/motion_queuing.h"
#include "motionhost/internal/gcode/dispatch.h"
#include "motionhost/internal/kinematics/extruder/kin_extruder.h"
#include "motionhost/internal/kinematics/extruder/printer_extruder.h"
#include "motionhost/internal/printer/printer.h"
#include "motionhost/internal/stepper/typename.h"
#include "motionhost/internal/toolhead/toolhead.h"

namespace zelto::extruder {
namespace {

// The step distances, in mm, a rotation distance set at run time may give: 10000 steps
// per mm is beyond any extruder's gearing, and a step of 100 mm moves no filament.
constexpr double kMinStepDistance = 1e-4;
constexpr double kMaxStepDistance = 100;

// The cast turns an object of another class into a config error, so callers never see a null
// pointer.
common::Result<std::shared_ptr<toolhead::ToolHead>> LookupToolhead(configfile::Printer& printer) {
  auto obj = TRY(printer.LookupObject("toolhead"));
  auto th = std::dynamic_pointer_cast<toolhead::ToolHead>(obj);
  if (!th) return common::Fail(errors::NewConfigError("Internal error: toolhead object has wrong type"));
  return th;
}

common::Result<std::shared_ptr<motion_queuing::PrinterMotionQueuing>> LookupMotionQueuing(
    configfile::Printer& printer) {
  auto obj = TRY(printer.LookupObject("motion_queuing"));
  auto mq = std::dynamic_pointer_cast<motion_queuing::PrinterMotionQueuing>(obj);
  if (!mq) {
    return common::Fail(errors::NewConfigError("Internal error: motion_queuing object has wrong type: %s",
                                               stepper::GoTypeName(obj.get())));
  }
  return mq;
}

// Built in place: moving a fresh null value into the result makes GCC 12 warn
// (wrongly) about an uninitialised variant.
common::Result<value::Value> HandlerDone() { return common::Result<value::Value>(std::in_place); }

}  // namespace

common::Result<std::shared_ptr<ExtruderStepper>> ExtruderStepper::New(const configfile::ConfigWrapper& config) {
  // The constructor is private, which rules out make_shared. The shared pointer must own the
  // object before the weak references below and shared_from_this in RegisterCommands can work.
  std::shared_ptr<ExtruderStepper> es(new ExtruderStepper());
  es->printer_ = config.GetPrinter();
  es->name_ = configfile::SectionLastWord(config.GetName());
  // The configured values are kept apart from the active ones, which stay 0 until connect; the
  // first SetPressureAdvance therefore compares against a window of 0.
  es->config_pa_ = TRY(config.GetFloat("pressure_advance", configfile::Default(0.0), configfile::Min(0.0)));
  es->config_smooth_time_ = TRY(config.GetFloat("pressure_advance_smooth_time", configfile::Default(kDefaultSmoothTime),
                                                configfile::Above(0.0), configfile::Max(kMaxSmoothTime)));
  es->stepper_ = TRY(stepper::PrinterStepper(config, false));
  es->sk_ = ExtruderStepperAlloc();
  if (!es->sk_) return common::Fail(errors::NewConfigError("Internal error: out of memory for the extruder stepper"));
  es->stepper_->SetStepperKinematics(es->sk_);

  // A strong capture would let the printer's handler keep the stepper and its kernel record alive.
  std::weak_ptr<ExtruderStepper> weak = es;
  // Applying the values needs the tool head, which is looked up at that moment, so it waits for
  // the connect event instead of happening during construction.
  es->printer_->RegisterEventHandler("zelto:connect", [weak](std::span<const value::Value>) -> common::Result<value::Value> {
    auto self = weak.lock();
    if (!self) return HandlerDone();
    auto st = self->SetPressureAdvance(self->config_pa_, self->config_smooth_time_);
    if (!st) common::Raise(st.error());
    return HandlerDone();
  });
  RETURN_IF_ERROR(es->RegisterCommands(config));
  return es;
}

ExtruderStepper::~ExtruderStepper() { Free(); }

// Freeing clears the handle, so the destructor does nothing after an explicit call.
void ExtruderStepper::Free() {
  // The printer objects of a cycle are released together once no step-generation
  // pass can run, so the stepper never reads the record after this.
  if (sk_) ExtruderStepperFree(sk_);
}

common::Status ExtruderStepper::RegisterCommands(const configfile::ConfigWrapper&) {
  auto obj = TRY(printer_->LookupObject("gcode"));
  auto gcode = std::dynamic_pointer_cast<gcode::GCodeDispatch>(obj);
  if (!gcode) return common::Fail(errors::NewConfigError("Internal error: gcode object has wrong type"));
  // The handlers hold the stepper weakly: the dispatcher outlives nothing of the cycle
  // but may be torn down after the stepper.
  std::weak_ptr<ExtruderStepper> weak = shared_from_this();
  // Wraps a member function as a command handler. If the stepper is gone, the command succeeds
  // without effect.
  auto bind = [weak](common::Status (ExtruderStepper::*fn)(gcode::GCodeCommand&)) {
    return [weak, fn](gcode::GCodeCommand& g) -> common::Status {
      auto self = weak.lock();
      if (!self) return common::Ok();
      return ((*self).*fn)(g);
    };
  };
  // This extra handler is given the printer instead of a stepper, and only the section with this
  // name adds it, so other steppers do not register it again.
  if (name_ == "extruder") {
    RETURN_IF_ERROR(gcode->RegisterMuxCommand(
        "SET_PRESSURE_ADVANCE", "EXTRUDER", "",
        [printer = printer_](gcode::GCodeCommand& g) { return CmdDefaultSetPressureAdvance(*printer, g); },
        "Set pressure advance parameters"));
  }
  RETURN_IF_ERROR(gcode->RegisterMuxCommand("SET_PRESSURE_ADVANCE", "EXTRUDER", name_,
                                            bind(&ExtruderStepper::CmdSetPressureAdvance),
                                            "Set pressure advance parameters"));
  RETURN_IF_ERROR(gcode->RegisterMuxCommand("SET_EXTRUDER_ROTATION_DISTANCE", "EXTRUDER", name_,
                                            bind(&ExtruderStepper::CmdSetRotationDistance),
                                            "Set extruder rotation distance"));
  RETURN_IF_ERROR(gcode->RegisterMuxCommand("SYNC_EXTRUDER_MOTION", "EXTRUDER", name_,
                                            bind(&ExtruderStepper::CmdSyncExtruderMotion),
                                            "Set extruder stepper motion queue"));
  return common::Ok();
}

// Needed after a change of the kernel's smoothing window or of the queue the stepper follows,
// since either can alter how far around a move steps must be generated.
common::Status ExtruderStepper::CheckStepGenerationScanWindows() {
  auto mq = TRY(LookupMotionQueuing(*printer_));
  mq->CheckStepGenerationScanWindows();
  return common::Ok();
}

// The effective smoothing window decides the path. From advance 0.05 to 0.06 at 0.04 s the window
// stays 0.04 and the change is queued; from 0 to 0.05 it grows from 0 to 0.04 and step generation
// is flushed first.
common::Status ExtruderStepper::SetPressureAdvance(double pressure_advance, double smooth_time) {
  // With a coefficient of 0 the window counts as 0 whatever the smoothing time, so changing only
  // the time while advance is off does not interrupt motion.
  const double old_smooth = pressure_advance_ != 0 ? smooth_time_ : 0.0;
  const double new_smooth = pressure_advance != 0 ? smooth_time : 0.0;
  auto th = TRY(LookupToolhead(*printer_));
  if (new_smooth == old_smooth) {
    // Same window: the new coefficient applies from the print time at which the moves
    // queued so far end, without interrupting motion.
    std::weak_ptr<ExtruderStepper> weak = shared_from_this();
    th->RegisterLookaheadCallback([weak, pressure_advance, new_smooth](double print_time) {
      if (auto self = weak.lock()) ExtruderSetPressureAdvance(self->sk_, print_time, pressure_advance, new_smooth);
    });
  } else {
    // The activity windows change: everything queued is stepped with the old settings
    // first, and the new ones apply to every move still to come.
    th->FlushStepGeneration();
    // Start time 0 makes the new coefficient the newest active entry for any later move; the flush
    // above has already stepped the earlier ones.
    ExtruderSetPressureAdvance(sk_, 0.0, pressure_advance, new_smooth);
    RETURN_IF_ERROR(CheckStepGenerationScanWindows());
  }
  // Stored at once, even if the callback is still waiting, so the status and the next comparison
  // use the latest request.
  pressure_advance_ = pressure_advance;
  smooth_time_ = smooth_time;
  return common::Ok();
}

common::Status ExtruderStepper::CmdSetPressureAdvance(gcode::GCodeCommand& gcmd) {
  // Omitted parameters keep their present values, so a bare command reports the settings. Unlike
  // the config option, SMOOTH_TIME may be 0; the kernel then follows the plain filament position
  // without advance.
  const double pa = TRY(gcmd.GetFloatDefault("ADVANCE", pressure_advance_, {gcode::Min(0.0)}));
  const double smooth =
      TRY(gcmd.GetFloatDefault("SMOOTH_TIME", smooth_time_, {gcode::Min(0.0), gcode::Max(kMaxSmoothTime)}));
  RETURN_IF_ERROR(SetPressureAdvance(pa, smooth));
  const std::string msg =
      common::Sprintf("pressure_advance: %.6f\npressure_advance_smooth_time: %.6f", pa, smooth);
  if (auto* rollover = dynamic_cast<configfile::RolloverInfoSetter*>(printer_)) {
    rollover->SetRolloverInfo(name_, common::Sprintf("%s: %s", name_, msg), true);
  }
  gcmd.RespondInfo(msg, false);
  return common::Ok();
}

// The sign of DISTANCE selects the direction and its magnitude the distance. Without DISTANCE the
// command only reports.
common::Status ExtruderStepper::CmdSetRotationDistance(gcode::GCodeCommand& gcmd) {
  const auto distance = TRY(gcmd.GetFloatOptional("DISTANCE"));
  // The original inversion, not the current one, is the reference for the sign, so repeating a
  // negative distance does not flip the motor back.
  const bool orig_invert = stepper_->GetDirInverted().second;
  double rd;
  if (distance) {
    if (*distance == 0) return common::Fail(gcmd.Errorf("Rotation distance can not be zero"));
    // A step distance no stepper can do: a tiny one asks for more steps than the step
    // compressor takes (and shuts the printer down), a huge one leaves the extruder still.
    const double steps_per_rotation = stepper_->GetRotationDistance().second;
    // With 3200 steps per rotation the accepted magnitudes run from 0.32 to 320000 mm.
    const double least = kMinStepDistance * steps_per_rotation, most = kMaxStepDistance * steps_per_rotation;
    if (std::fabs(*distance) < least || std::fabs(*distance) > most) {
      return common::Fail(errors::NewCommandError("Error on '%s': %s must be between %s and %s", gcmd.CommandlineView(),
                                                  "|DISTANCE|", gcode::FormatOpt(least), gcode::FormatOpt(most)));
    }
    auto th = TRY(LookupToolhead(*printer_));
    // Reached only after the value has passed its checks, so a rejected command does not disturb
    // motion. Steps for queued moves must be made before the distance changes.
    th->FlushStepGeneration();
    rd = std::fabs(*distance);
    stepper_->SetRotationDistance(rd);
    // A negative distance inverts the original direction: if that was already inverted, -7.5 gives
    // true != true, so the motor runs uninverted.
    stepper_->SetDirInverted(orig_invert != (*distance < 0));
  } else {
    rd = stepper_->GetRotationDistance().first;
  }
  // Restores the sign from the direction, so a distance set as -7.5 is also reported as -7.5.
  if (stepper_->GetDirInverted().first != orig_invert) rd = -rd;
  gcmd.RespondInfo(common::Sprintf("Extruder '%s' rotation distance set to %0.6f", name_, rd));
  return common::Ok();
}

common::Status ExtruderStepper::CmdSyncExtruderMotion(gcode::GCodeCommand& gcmd) {
  const std::string queue = TRY(gcmd.Get("MOTION_QUEUE"));
  RETURN_IF_ERROR(SyncToExtruder(queue));
  gcmd.RespondInfo(common::Sprintf("Extruder '%s' now syncing with '%s'", name_, queue));
  return common::Ok();
}

// The flush comes first so that queued moves are still stepped from the old queue. An unknown name
// fails before the binding is touched.
common::Status ExtruderStepper::SyncToExtruder(const std::string& extruder_name) {
  auto th = TRY(LookupToolhead(*printer_));
  th->FlushStepGeneration();
  (void)TRY(LookupMotionQueuing(*printer_));
  if (!extruder_name.empty()) {
    auto extruder = std::dynamic_pointer_cast<PrinterExtruder>(printer_->LookupObjectDefault(extruder_name, nullptr));
    if (!extruder) return common::Fail(errors::NewCommandError("'%s' is not a valid extruder.", extruder_name));
    // Takes over the extruder's position before joining its queue; otherwise a motor at 12 mm
    // joining an extruder at 340 mm would see the 328 mm between them as motion.
    stepper_->SetPosition(extruder->LastPosition(), 0, 0);
    stepper_->SetTrapq(extruder->GetTrapq());
    motion_queue_ = extruder_name;
  } else {
    stepper_->SetTrapq({});
    motion_queue_.clear();
  }
  return CheckStepGenerationScanWindows();
}

value::Map ExtruderStepper::StatusMap() const {
  value::Map m;
  m.Set("pressure_advance", pressure_advance_);
  m.Set("smooth_time", smooth_time_);
  m.Set("motion_queue", motion_queue_.empty() ? value::Value() : value::Value(motion_queue_));
  return m;
}

// Goes through the recorded microcontroller position at that time and converts it back to a
// commanded position.
double ExtruderStepper::FindPastPosition(double print_time) const {
  const auto mcu_pos = stepper_->GetPastMcuPosition(print_time);
  return stepper_->McuToCommandedPosition(mcu_pos);
}

}  // namespace zelto::extruder
