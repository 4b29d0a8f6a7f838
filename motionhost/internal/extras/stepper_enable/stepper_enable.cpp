/*
 * Switches stepper enable pins on when motion begins and off on request, and keeps count where
 * several steppers share a pin. Registering a stepper creates its line, attaches a real or virtual
 * pin and arms the line, so that step activity calls MotorEnable without a command. Commands and
 * restart requests go through SetMotorsEnable, which flushes pending steps, picks one print time
 * and switches the lines that differ from the wanted state. The per-line flag keeps the enable and
 * disable calls on a pin paired, and the pin's counter depends on that pairing.
 */
#include "motionhost/internal/extras/stepper_enable/stepper_enable.h"

#include <utility>

#include "motionhost/internal/errors/errors.h"
#include "motionhost/internal/gcode/dispatch.h"
#include "motionhost/internal/logging/logging.h"
#include "motionhost/internal/pins/pins.h"
#include "motionhost/internal/printer/printer.h"
#include "motionhost/internal/stepper/typename.h"
#include "motionhost/internal/toolhead/toolhead.h"

namespace zelto::stepper_enable {

namespace {

// A virtual pin counts from here: paired enables and disables never bring it to 0 or 1,
// so it never switches anything.
constexpr int kVirtualPinCount = 9999;

// Adapts a real stepper to the narrow interface the enable line needs, and shares ownership of it.
class McuStepperView final : public ActiveStepper {
 public:
  explicit McuStepperView(std::shared_ptr<stepper::MCUStepper> s) : stepper_(std::move(s)) {}
  void AddActiveCallback(stepper::ActiveCallback cb) override { stepper_->AddActiveCallback(std::move(cb)); }
  std::string GetName() const override { return stepper_->GetName(); }

 private:
  std::shared_ptr<stepper::MCUStepper> stepper_;
};

// Step generation reports its failures by raising; the callers here return errors.
common::Status FlushSteps(ToolheadInterface& toolhead) {
  try {
    // Flushing may report step activity and so run the armed callbacks, which switch lines on.
    // Exceptions of other types pass through.
    toolhead.FlushStepGeneration();
  } catch (const common::RaisedError& e) {
    return common::Fail(e.error());
  }
  return common::Ok();
}

// The tool head object as the stepper tools see it.
class ToolheadView final : public ToolheadInterface {
 public:
  explicit ToolheadView(std::shared_ptr<toolhead::ToolHead> th) : th_(std::move(th)) {}
  common::Status Dwell(double delay) override {
    th_->Dwell(delay);
    return common::Ok();
  }
  void FlushStepGeneration() override { th_->FlushStepGeneration(); }
  std::shared_ptr<kinematics::Kinematics> GetKinematics() override { return th_->GetKinematics(); }
  double GetLastMoveTime() override { return th_->GetLastMoveTime(); }

 private:
  std::shared_ptr<toolhead::ToolHead> th_;
};

}  // namespace

common::Result<std::shared_ptr<ToolheadInterface>> AsToolheadInterface(const configfile::ObjectPtr& obj) {
  // An object that offers the interface itself is used directly, and a real tool head is wrapped.
  // A null pointer fails both casts and ends in the error.
  if (auto iface = std::dynamic_pointer_cast<ToolheadInterface>(obj)) return iface;
  if (auto th = std::dynamic_pointer_cast<toolhead::ToolHead>(obj)) {
    return std::shared_ptr<ToolheadInterface>(std::make_shared<ToolheadView>(th));
  }
  return common::Fail(errors::NewConfigError("Internal error: toolhead object has wrong type"));
}

void StepperEnablePin::SetEnable(double print_time) {
  // The output is written just on the step from 0 to 1. With two users the count goes 1, 2, 1, 0,
  // and the pin changes at the first enable and the last disable.
  if (EnableCount == 0 && McuEnable) McuEnable->SetDigital(print_time, true);
  ++EnableCount;
}

void StepperEnablePin::SetDisable(double print_time) {
  // Counted down before the test, so the last user's call sees 0. Calls must be paired with
  // SetEnable; an extra one would take the count below zero, and the next enable would not reach
  // the output.
  --EnableCount;
  if (EnableCount == 0 && McuEnable) McuEnable->SetDigital(print_time, false);
}

EnableTracking::EnableTracking(std::shared_ptr<ActiveStepper> stepper, std::shared_ptr<StepperEnablePin> enable)
    : stepper_(std::move(stepper)), enable_(std::move(enable)) {}

std::shared_ptr<EnableTracking> NewEnableTracking(std::shared_ptr<ActiveStepper> stepper,
                                                  std::shared_ptr<StepperEnablePin> enable) {
  return std::make_shared<EnableTracking>(std::move(stepper), std::move(enable));
}

// Callbacks run in the order of registration, and there is no way to remove one.
void EnableTracking::RegisterStateCallback(StateCallback cb) { callbacks_.push_back(std::move(cb)); }

void EnableTracking::Arm() {
  // The line owns the stepper, and the stepper is handed this callback; a strong pointer in it
  // could keep both alive forever. weak_from_this works only once a shared_ptr owns the line, so
  // Arm cannot be called from the constructor.
  std::weak_ptr<EnableTracking> weak = weak_from_this();
  stepper_->AddActiveCallback([weak](double print_time) {
    if (auto self = weak.lock()) self->MotorEnable(print_time);
  });
}

void EnableTracking::MotorEnable(double print_time) {
  // Keeps the pin count right when the line is already on. A manual enable leaves the armed
  // callback waiting, and that callback then ends here instead of counting the same stepper twice.
  if (is_enabled_) return;
  // Callbacks run before the pin is switched and before the flag changes, so one that asks
  // IsMotorEnabled still gets the old state.
  for (auto& cb : callbacks_) cb(print_time, true);
  enable_->SetEnable(print_time);
  is_enabled_ = true;
}

void EnableTracking::MotorDisable(double print_time) {
  // A repeated disable must not lower the count, or a shared pin would lose power while another
  // stepper still uses it.
  if (!is_enabled_) return;
  for (auto& cb : callbacks_) cb(print_time, false);
  enable_->SetDisable(print_time);
  is_enabled_ = false;
  // Without arming again, the next move would run with the motor unpowered. It comes after the
  // flag is cleared, because MotorEnable does nothing while the flag is set.
  Arm();
}

common::Result<std::shared_ptr<PrinterStepperEnable>> PrinterStepperEnable::New(
    const configfile::ConfigWrapper& config) {
  configfile::Printer* printer = config.GetPrinter();
  // The constructor is private, so make_shared cannot reach it and the object is created with new.
  std::shared_ptr<PrinterStepperEnable> se(new PrinterStepperEnable(printer));
  // The event and command handlers hold this plain pointer and do not extend the object's life, so
  // the object must outlive them.
  PrinterStepperEnable* raw = se.get();
  printer->RegisterEventHandler("gcode:request_restart",
                                [raw](std::span<const value::Value>) -> common::Result<value::Value> {
                                  return stepper::EventResult(raw->MotorOff());
                                });
  auto gcode_obj = TRY(printer->LookupObject("gcode"));
  auto* gcode = dynamic_cast<gcode::GCodeDispatch*>(gcode_obj.get());
  if (gcode == nullptr) {
    return common::Fail(errors::NewConfigError("Internal error: gcode object has wrong type"));
  }
  for (const char* cmd : {"M18", "M84"}) {
    RETURN_IF_ERROR(gcode->RegisterCommand(cmd, [raw](gcode::GCodeCommand& g) { return raw->CmdM18(g); }));
  }
  return se;
}

common::Status PrinterStepperEnable::RegisterStepper(const configfile::ConfigWrapper& config,
                                                     const std::shared_ptr<stepper::MCUStepper>& stepper) {
  return RegisterActiveStepper(config, std::make_shared<McuStepperView>(stepper));
}

common::Status PrinterStepperEnable::RegisterActiveStepper(const configfile::ConfigWrapper& config,
                                                           const std::shared_ptr<ActiveStepper>& stepper) {
  const std::string name = stepper->GetName();
  auto gcode_obj = TRY(printer_->LookupObject("gcode"));
  auto* gcode = dynamic_cast<gcode::GCodeDispatch*>(gcode_obj.get());
  if (gcode == nullptr) {
    return common::Fail(errors::NewConfigError("Internal error: gcode object has wrong type"));
  }
  // One command name serves every stepper; the STEPPER value selects the entry, and the handler
  // reads the name again from the command.
  RETURN_IF_ERROR(gcode->RegisterMuxCommand(
      "SET_STEPPER_ENABLE", "STEPPER", name, [this](gcode::GCodeCommand& g) { return CmdSetStepperEnable(g); },
      "Enable/disable individual stepper by name"));
  std::shared_ptr<StepperEnablePin> pin;
  // The option is tested first, because a stepper without an enable pin is valid and gets a
  // virtual one.
  if (config.GetFileConfig().HasOption(config.GetName(), "enable_pin")) {
    const std::string desc = TRY(config.Get("enable_pin"));
    pin = TRY(SetupEnablePin(config, desc));
  } else {
    pin = std::make_shared<StepperEnablePin>();
    pin->EnableCount = kVirtualPinCount;
    pin->IsDedicated = false;
  }
  auto line = NewEnableTracking(stepper, pin);
  // Armed at registration, so the very first step already switches the line on.
  line->Arm();
  enable_lines_[name] = line;
  // The map sorts by name; this list keeps the order of registration for status and for switching
  // everything off. Registered as x, y, z, z1, e, the map would give e first.
  enable_order_.push_back(name);
  return common::Ok();
}

common::Result<std::shared_ptr<StepperEnablePin>> PrinterStepperEnable::SetupEnablePin(
    const configfile::ConfigWrapper&, const std::string& pin_desc) {
  auto pins_obj = TRY(printer_->LookupObject("pins"));
  auto* ppins = dynamic_cast<pins::PrinterPins*>(pins_obj.get());
  if (ppins == nullptr) {
    return common::Fail(errors::NewConfigError("Internal error: pins object has wrong type"));
  }
  auto params = TRY(ppins->LookupPin(pin_desc, true, false, value::Value("stepper_enable")));
  // Chip and pin together identify the physical output, since two chips may use the same pin name.
  const std::string key = params->ChipName + ":" + params->Pin;
  if (auto it = shared_enable_.find(key); it != shared_enable_.end()) {
    // Both users hold this same object, so the earlier stepper stops being dedicated as well.
    // HasDedicatedEnable can thus change from true to false while steppers are still being
    // registered.
    it->second->IsDedicated = false;
    return it->second;
  }
  auto obj = TRY(params->Chip->SetupPin("digital_out", *params));
  auto out = std::dynamic_pointer_cast<mcu::DigitalOutPin>(obj);
  if (!out) return common::Fail(errors::NewConfigError("Internal error: pin object has wrong type"));
  // Zero means no limit on how long the output stays on, as a motor may be powered for hours.
  out->SetupMaxDuration(0.);
  auto pin = std::make_shared<StepperEnablePin>();
  pin->McuEnable = out;
  pin->EnableCount = 0;
  pin->IsDedicated = true;
  // Stored only after the setup has succeeded, so a failed pin is never handed to a later stepper.
  shared_enable_[key] = pin;
  return pin;
}

common::Result<std::shared_ptr<EnableTracking>> PrinterStepperEnable::LookupEnable(const std::string& name) const {
  auto it = enable_lines_.find(name);
  if (it == enable_lines_.end()) return common::Fail(errors::NewConfigError("Unknown stepper '%s'", name));
  return it->second;
}

common::Result<std::shared_ptr<ToolheadInterface>> PrinterStepperEnable::LookupToolhead() const {
  auto obj = TRY(printer_->LookupObject("toolhead"));
  return AsToolheadInterface(obj);
}

common::Result<bool> PrinterStepperEnable::SetMotorsEnable(const std::vector<std::string>& names, bool enable) {
  std::shared_ptr<ToolheadInterface> toolhead = TRY(LookupToolhead());
  // Must precede the state checks below: pending steps may switch lines on, and a state read
  // earlier would be stale.
  RETURN_IF_ERROR(FlushSteps(*toolhead));
  bool did_change = false;
  double print_time = 0;
  for (const auto& name : names) {
    auto it = enable_lines_.find(name);
    if (it == enable_lines_.end()) return common::Fail(errors::NewConfigError("Unknown stepper '%s'", name));
    EnableTracking& line = *it->second;
    // Lines already in the wanted state are passed over, which also makes a name given twice
    // harmless.
    if (line.IsMotorEnabled() == enable) continue;
    if (!did_change) {
      // Let the motors come to rest before any of them loses power; all lines of the
      // call switch at one print time.
      if (!enable) RETURN_IF_ERROR(toolhead->Dwell(kDisableStallTime));
      // Read after the dwell, so the switch-off time includes it: with the last move ending at
      // 1.0, the lines go off at 1.1.
      print_time = toolhead->GetLastMoveTime();
    }
    if (enable) {
      line.MotorEnable(print_time);
    } else {
      line.MotorDisable(print_time);
    }
    did_change = true;
  }
  // The second dwell keeps later moves clear of the moment of switching off. An unknown name
  // returns earlier and skips it.
  if (did_change && !enable) {
    auto st = toolhead->Dwell(kDisableStallTime);
    if (!st) return common::Fail(st.error());
  }
  return did_change;
}

common::Status PrinterStepperEnable::MotorOff() {
  // Whether a line changed does not matter here: homing is cleared and the event sent even if
  // every motor was already off.
  TRY(SetMotorsEnable(enable_order_, false));
  std::shared_ptr<ToolheadInterface> toolhead = TRY(LookupToolhead());
  // An unpowered axis can be moved by hand, so its homed position no longer counts. A tool head
  // may have no kinematics, hence the null check.
  if (auto kin = toolhead->GetKinematics()) kin->ClearHomingState("xyz");
  // The first failed handler result becomes the result of the command.
  for (auto& r : printer_->SendEvent("stepper_enable:motor_off")) {
    if (!r) return common::Fail(r.error());
  }
  return common::Ok();
}

value::Value PrinterStepperEnable::GetStatus(double) {
  value::Map steppers;
  for (const auto& name : enable_order_) steppers.Set(name, enable_lines_.at(name)->IsMotorEnabled());
  return value::Map{{"steppers", std::move(steppers)}};
}

common::Status PrinterStepperEnable::CmdM18(gcode::GCodeCommand&) { return MotorOff(); }

common::Status PrinterStepperEnable::CmdSetStepperEnable(gcode::GCodeCommand& gcmd) {
  const std::string name = TRY(gcmd.Get("STEPPER"));
  // Leaving ENABLE out means on, and so does any value other than 0.
  const std::int64_t enable = TRY(gcmd.GetIntDefault("ENABLE", 1));
  TRY(SetMotorsEnable({name}, enable != 0));
  // Logged even when the line was already in that state, as the result of SetMotorsEnable is not
  // looked at.
  if (enable != 0) {
    logging::Infof("%s has been manually enabled", name);
  } else {
    logging::Infof("%s has been manually disabled", name);
  }
  return common::Ok();
}

common::Result<configfile::ObjectPtr> LoadConfig(const configfile::ConfigWrapper& config) {
  auto se = TRY(PrinterStepperEnable::New(config));
  return configfile::ObjectPtr(se);
}

void Register() { printer::RegisterModule("stepper_enable", printer::Module{LoadConfig, nullptr}); }

}  // namespace zelto::stepper_enable
