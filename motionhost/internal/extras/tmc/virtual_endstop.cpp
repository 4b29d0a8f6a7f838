/*
 * Presents a driver's stall output as a pin and changes the driver's mode while a homing move uses
 * it. New picks the diagnostic pin and registers the chip; SetupPin then creates the real endstop
 * and hooks the two homing events. The begin handler records the old value of each field it
 * changes and sends the touched registers; the end handler puts the recorded values back the same
 * way. Both ignore moves that do not include this endstop.
 */
#include "motionhost/internal/extras/tmc/virtual_endstop.h"

#include <algorithm>
#include <sstream>

#include "motionhost/internal/errors/errors.h"
#include "motionhost/internal/extras/output_common/output_common.h"

namespace zelto::extras::tmc {

common::Result<std::shared_ptr<TMCVirtualEndstop>> TMCVirtualEndstop::New(const configfile::ConfigWrapper& config,
                                                                          MCUTMC& mcu_tmc) {
  auto* printer = dynamic_cast<printer::Printer*>(config.GetPrinter());
  if (printer == nullptr) return common::Fail(errors::NewConfigError("Internal error: printer object has wrong type"));
  std::shared_ptr<TMCVirtualEndstop> ve(new TMCVirtualEndstop(printer, mcu_tmc));
  const auto& file = config.GetFileConfig();
  // The "diag0_stall" field decides which option names apply, and diag0_pin wins over diag1_pin.
  // Having no pin is not an error yet; SetupPin refuses it later.
  if (mcu_tmc.GetFields().LookupRegister("diag0_stall")) {
    if (file.HasOption(config.GetName(), "diag0_pin")) {
      ve->diag_pin_ = TRY(config.Get("diag0_pin"));
      ve->diag_pin_field_ = "diag0_stall";
    } else if (file.HasOption(config.GetName(), "diag1_pin")) {
      ve->diag_pin_ = TRY(config.Get("diag1_pin"));
      ve->diag_pin_field_ = "diag1_stall";
    }
  } else if (file.HasOption(config.GetName(), "diag_pin")) {
    ve->diag_pin_ = TRY(config.Get("diag_pin"));
  }
  std::istringstream words(config.GetName());
  std::vector<std::string> parts;
  for (std::string w; words >> w;) parts.push_back(w);
  if (parts.empty()) return common::Fail(errors::NewConfigError("Internal error: empty section name"));
  pins::PrinterPins* pins = TRY(output_common::LookupPins(*printer));
  // Uses the first and last word only: "tmc2209 extruder tool_0" gives the chip "tmc2209_tool_0".
  // The registry is handed a bare pointer, so the returned object must outlive its use there.
  RETURN_IF_ERROR(pins->RegisterChip(parts.front() + "_" + parts.back(), ve.get()));
  return ve;
}

common::Result<pins::PinObjectPtr> TMCVirtualEndstop::SetupPin(const std::string& pin_type,
                                                                const pins::PinParams& params) {
  if (pin_type != "endstop" || params.Pin != "virtual_endstop") {
    return common::Fail(pins::NewPinError("tmc virtual endstop only useful as endstop"));
  }
  if (params.Invert != 0 || params.Pullup != 0) {
    return common::Fail(pins::NewPinError("Can not pullup/invert tmc virtual pin"));
  }
  if (diag_pin_.empty()) return common::Fail(pins::NewPinError("tmc virtual endstop requires diag pin config"));
  // A weak reference, so the registered handlers do not keep this object alive, and an event after
  // its destruction does nothing.
  std::weak_ptr<TMCVirtualEndstop> weak = weak_from_this();
  auto handler = [weak](bool begin) {
    return [weak, begin](std::span<const value::Value> args) -> common::Result<value::Value> {
      auto self = weak.lock();
      if (!self || args.empty()) return value::Value();
      auto move = args[0].AsObject<HomingMoveEndstops>();
      if (!move) return value::Value();
      const std::vector<mcu::EndstopPtr> endstops = move->GetMcuEndstops();
      RETURN_IF_ERROR(begin ? self->HandleHomingMoveBegin(endstops) : self->HandleHomingMoveEnd(endstops));
      return value::Value();
    };
  };
  printer_->RegisterEventHandler("homing:homing_move_begin", handler(true));
  printer_->RegisterEventHandler("homing:homing_move_end", handler(false));
  pins::PrinterPins* pins = TRY(output_common::LookupPins(*printer_));
  auto obj = TRY(pins->SetupPin("endstop", diag_pin_));
  auto endstop = std::dynamic_pointer_cast<mcu::Endstop>(obj);
  if (!endstop) return common::Fail(pins::NewPinError("Internal error: endstop object has wrong type"));
  mcu_endstop_ = endstop;
  return pins::PinObjectPtr(endstop);
}

// False until SetupPin has stored an endstop, so earlier events are ignored.
bool TMCVirtualEndstop::IsOurs(const std::vector<mcu::EndstopPtr>& endstops) const {
  return mcu_endstop_ && std::find(endstops.begin(), endstops.end(), mcu_endstop_) != endstops.end();
}

// The old value must be read before the cache changes. The field has to exist in this driver, as
// its register lookup is dereferenced. Two fields of one register share a dirty entry that keeps
// the later value, so that register is sent once.
void TMCVirtualEndstop::SetField(const std::string& field, std::int64_t value) {
  FieldHelper& fields = mcu_tmc_.GetFields();
  prev_state_.set(field, fields.GetField(field));
  const std::uint32_t reg_value = fields.SetField(field, value);
  dirty_regs_.set(*fields.LookupRegister(field), reg_value);
}

// Registers go out in the order they were first touched; the first failure ends the sending.
common::Status TMCVirtualEndstop::SendFields() {
  auto order = dirty_regs_.order;
  auto values = dirty_regs_.values;
  dirty_regs_.clear();
  for (const auto& reg : order) RETURN_IF_ERROR(mcu_tmc_.SetRegister(reg, values[reg]));
  return common::Ok();
}

common::Status TMCVirtualEndstop::HandleHomingMoveBegin(const std::vector<mcu::EndstopPtr>& endstops) {
  if (!IsOurs(endstops)) return common::Ok();
  FieldHelper& fields = mcu_tmc_.GetFields();
  // A driver without "sg4_thrs" counts as 0 and, if it has en_pwm_mode, gets that mode turned off.
  const std::int64_t sg4_thrs = fields.LookupRegister("sg4_thrs") ? fields.GetField("sg4_thrs") : 0;
  if (fields.LookupRegister("en_pwm_mode")) {
    if (sg4_thrs != 0) {
      SetField("en_pwm_mode", 1);
      SetField("tpwmthrs", 0);
    } else {
      SetField("en_pwm_mode", 0);
    }
    if (!diag_pin_field_.empty()) SetField(diag_pin_field_, 1);
  } else {
    SetField("tpwmthrs", 0);
    SetField("en_spreadcycle", 0);
  }
  // A configured threshold stays; only 0 is replaced, by the largest value.
  if (fields.GetField("tcoolthrs") == 0) SetField("tcoolthrs", 0xFFFFF);
  if (fields.LookupRegister("thigh")) SetField("thigh", 0);
  return SendFields();
}

common::Status TMCVirtualEndstop::HandleHomingMoveEnd(const std::vector<mcu::EndstopPtr>& endstops) {
  if (!IsOurs(endstops)) return common::Ok();
  // Copies, because SetField also writes to prev_state_: if en_pwm_mode was 1 and homing made it
  // 0, the loop restores 1 but records 0. The clear therefore comes after the loop.
  auto order = prev_state_.order;
  auto values = prev_state_.values;
  for (const auto& field : order) SetField(field, values[field]);
  auto st = SendFields();
  prev_state_.clear();
  return st;
}

}  // namespace zelto::extras::tmc
