/*
 * Hooks three printer events so that heaters stay cold while a homing move runs. At connect the
 * configured names are checked and the heater list is settled; at the begin of a move the current
 * targets go into targetSave and are set to 0; at the end they are read back from there. Begin and
 * end apply the same eligibility test to the move, so a move skipped at its begin is skipped at
 * its end too. The event handlers hold the object weakly and do nothing once it is gone.
 */
#include "motionhost/internal/extras/homing_heaters/homing_heaters.h"

#include <algorithm>

#include "common/format.h"
#include "motionhost/internal/extras/output_common/output_common.h"
#include "motionhost/internal/extras/stepper_enable/stepper_enable.h"
#include "motionhost/internal/kinematics/kinematics.h"
#include "motionhost/internal/printer/printer.h"
#include "motionhost/internal/stepper/typename.h"

namespace zelto::extras::homing_heaters {

namespace {

bool Contains(const std::vector<std::string>& list, const std::string& name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

// Binds a member function to an event without owning the object: the weak pointer is locked for
// the length of one call. An event sent without arguments hands the method a default-constructed
// value.
configfile::EventHandler MoveHandler(std::weak_ptr<HomingHeaters> weak,
                                     common::Status (HomingHeaters::*handler)(const value::Value&)) {
  return [weak, handler](std::span<const value::Value> args) -> common::Result<value::Value> {
    auto self = weak.lock();
    if (!self) return stepper::EventResult(common::Ok());
    const value::Value move = args.empty() ? value::Value() : args[0];
    return stepper::EventResult(((*self).*handler)(move));
  };
}

}  // namespace

common::Result<std::shared_ptr<HomingHeaters>> HomingHeaters::New(const configfile::ConfigWrapper& config) {
  configfile::Printer* printer = config.GetPrinter();
  std::shared_ptr<HomingHeaters> h(new HomingHeaters(printer));
  std::weak_ptr<HomingHeaters> weak = h;
  // The handlers are registered before the options are read. If an option below fails to parse, h
  // is destroyed and the weak pointer turns the handlers into no-ops.
  printer->RegisterEventHandler("zelto:connect", heaters::EventHandlerOf([weak]() -> common::Status {
                                  auto self = weak.lock();
                                  return self ? self->HandleConnect() : common::Ok();
                                }));
  printer->RegisterEventHandler("homing:homing_move_begin", MoveHandler(weak, &HomingHeaters::HandleHomingMoveBegin));
  printer->RegisterEventHandler("homing:homing_move_end", MoveHandler(weak, &HomingHeaters::HandleHomingMoveEnd));
  const configfile::FileConfig& file = config.GetFileConfig();
  // An absent option stays nullopt, which differs from a list that was given: no heaters option
  // means all heaters, no steppers option means that every homing move counts.
  if (file.HasOption(config.GetName(), "heaters")) h->disableHeaters = TRY(config.GetList("heaters"));
  if (file.HasOption(config.GetName(), "steppers")) h->flakySteppers = TRY(config.GetList("steppers"));
  h->pheaters = TRY(heaters::LoadHeaters(config));
  return h;
}

// Works on the heater list as it stands at connect, so heaters added after New are included.
common::Status HomingHeaters::HandleConnect() {
  const std::vector<std::string>& all = pheaters->GetAllHeaters();
  if (disableHeaters) {
    for (const std::string& name : *disableHeaters) {
      if (!Contains(all, name)) {
        return common::Fail(
            printer->ConfigError("One or more of these heaters are unknown: %s", common::PyRepr(*disableHeaters)));
      }
    }
  } else {
    // Copies the list, so heaters added later are not switched. It is filled before the stepper
    // check below and therefore stays in place even if that check fails.
    disableHeaters = all;
  }
  if (!flakySteppers) return common::Ok();
  const std::vector<std::string> steppers = TRY(AllStepperNames());
  for (const std::string& name : *flakySteppers) {
    if (!Contains(steppers, name)) {
      return common::Fail(
          printer->ConfigError("One or more of these steppers are unknown: %s", common::PyRepr(*flakySteppers)));
    }
  }
  return common::Ok();
}

common::Result<std::vector<std::string>> HomingHeaters::AllStepperNames() const {
  auto toolhead = std::dynamic_pointer_cast<stepper_enable::ToolheadInterface>(TRY(printer->LookupObject("toolhead")));
  if (!toolhead) return common::Fail(printer->ConfigError("Internal error: toolhead object has wrong type"));
  std::vector<std::string> names;
  // Without kinematics the list stays empty, and HandleConnect then reports any configured stepper
  // as unknown.
  if (auto kin = toolhead->GetKinematics()) {
    for (const auto& s : kin->GetSteppers()) names.push_back(s->GetName());
  }
  return names;
}

// One matching stepper on any endstop is enough: with steppers set to stepper_z, a move whose
// endstops stop stepper_x and stepper_z is eligible. Without the filter the argument is not even
// looked at.
bool HomingHeaters::CheckEligible(const value::Value& homing_move) const {
  if (!flakySteppers) return true;
  auto move = homing_move.AsObject<HomingMoveEndstops>();
  if (!move) return false;
  for (const auto& endstop : move->GetMcuEndstops()) {
    if (!endstop) continue;
    for (const auto& stepper : endstop->GetSteppers()) {
      if (stepper && Contains(*flakySteppers, stepper->GetName())) return true;
    }
  }
  return false;
}

common::Status HomingHeaters::HandleHomingMoveBegin(const value::Value& homing_move) {
  // disableHeaters has no value before connect unless the option was given, so such a move passes
  // untouched.
  if (!disableHeaters || !CheckEligible(homing_move)) return common::Ok();
  for (const std::string& name : *disableHeaters) {
    // The list holds full section names ("extruder tool_0"); a short name works too.
    heaters::HeaterPtr heater = TRY(pheaters->LookupHeaterByName(name));
    // The target, the second value of GetTemp, must be saved before SetTemp(0.) replaces it, or
    // the end of the move would restore 0. A target of 210 is stored as 210 and comes back as 210.
    targetSave[name] = heater->GetTemp(0.).second;
    RETURN_IF_ERROR(heater->SetTemp(0.));
  }
  return common::Ok();
}

common::Status HomingHeaters::HandleHomingMoveEnd(const value::Value& homing_move) {
  if (!disableHeaters || !CheckEligible(homing_move)) return common::Ok();
  for (const std::string& name : *disableHeaters) {
    auto saved = targetSave.find(name);
    // A heater without a saved target is left alone, as when an end arrives without a begin.
    // Entries are not erased here; the next begin overwrites them.
    if (saved == targetSave.end()) continue;
    heaters::HeaterPtr heater = TRY(pheaters->LookupHeaterByName(name));
    // Puts back the target from the begin of the move, even if another one was set while the move
    // ran.
    RETURN_IF_ERROR(heater->SetTemp(saved->second));
  }
  return common::Ok();
}

void Register() {
  auto loader = output_common::Loader([](const configfile::ConfigWrapper& config) { return HomingHeaters::New(config); });
  printer::RegisterModule("homing_heaters", printer::Module{loader, loader});
}

}  // namespace zelto::extras::homing_heaters
