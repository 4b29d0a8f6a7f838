/*
 * Builds a rail from its configuration section and keeps its steppers and endstops tied together.
 * NewGeneric reads the range and homing options and creates the main endstop; steppers are added
 * afterwards, each attached to that endstop or to one of its own. LookupEndstop is the single way
 * to an endstop, and its map makes steppers on the same pin share one object. Motion calls go to
 * all steppers, while position queries are answered by the first one added.
 */
#include "motionhost/internal/stepper/rail.h"

#include <string>
#include <utility>

#include "motionhost/internal/errors/errors.h"
#include "motionhost/internal/extras/query_endstops/query_endstops.h"
#include "motionhost/internal/mcu/endstop.h"

namespace zelto::stepper {

namespace {

using configfile::Above;
using configfile::ConfigWrapper;
using configfile::Default;
using configfile::Min;

std::string StepperShortName(const std::string& name) {
  if (name.starts_with("stepper") && name.size() > 7) return name.substr(8);
  return name;
}

}  // namespace

common::Result<std::shared_ptr<PrinterRail>> PrinterRail::NewGeneric(const ConfigWrapper& config,
                                                                      bool need_position_minmax,
                                                                      std::optional<double> default_position_endstop,
                                                                      bool units_in_radians) {
  auto rail = std::make_shared<PrinterRail>();
  rail->StepperUnitsInRadians = units_in_radians;
  rail->printer_ = config.GetPrinter();
  rail->Name = config.GetName();
  rail->EndstopPin = TRY(config.Get("endstop_pin"));

  // Needed before the first LookupEndstop call, which registers each new endstop through this
  // object.
  auto qe = TRY(rail->printer_->LoadObject(config, "query_endstops"));
  rail->query_endstops_ = std::dynamic_pointer_cast<query_endstops::QueryEndstops>(qe);
  if (!rail->query_endstops_) {
    return common::Fail(errors::NewConfigError("Internal error: query_endstops object has wrong type"));
  }
  auto endstop = TRY(rail->LookupEndstop(rail->EndstopPin, rail->Name));

  // An endstop that knows its own trigger position wins, and position_endstop is then not read at
  // all. Otherwise the option is required unless the caller gave a default.
  if (auto* provider = dynamic_cast<PositionEndstopProvider*>(endstop.get())) {
    rail->PositionEndstop = provider->GetPositionEndstop();
  } else if (default_position_endstop) {
    rail->PositionEndstop = TRY(config.GetFloat("position_endstop", Default(*default_position_endstop)));
  } else {
    rail->PositionEndstop = TRY(config.GetFloat("position_endstop"));
  }

  if (need_position_minmax) {
    rail->PositionMin = TRY(config.GetFloat("position_min", Default(0.)));
    // The minimum is read first because it is the exclusive lower bound here, so the range is
    // never empty.
    rail->PositionMax = TRY(config.GetFloat("position_max", Above(rail->PositionMin)));
  } else {
    // Without configured limits the range runs from 0 to the endstop, so a negative endstop
    // position fails the check below. A positive one sits at the maximum and is inferred as homing
    // in the positive direction.
    rail->PositionMin = 0.;
    rail->PositionMax = rail->PositionEndstop;
  }
  if (rail->PositionEndstop < rail->PositionMin || rail->PositionEndstop > rail->PositionMax) {
    return common::Fail(errors::NewConfigError(
        "position_endstop in section '%s' must be between position_min and position_max", rail->Name));
  }

  rail->HomingSpeed = TRY(config.GetFloat("homing_speed", Default(5.0), Above(0.)));
  rail->SecondHomingSpeed =
      TRY(config.GetFloat("second_homing_speed", Default(rail->HomingSpeed / 2.), Above(0.)));
  rail->HomingRetractSpeed = TRY(config.GetFloat("homing_retract_speed", Default(rail->HomingSpeed), Above(0.)));
  rail->HomingRetractDist = TRY(config.GetFloat("homing_retract_dist", Default(5.), Min(0.)));

  if (config.GetFileConfig().HasOption(config.GetName(), "homing_positive_dir")) {
    rail->HomingPositiveDir = TRY(config.GetBoolean("homing_positive_dir"));
    // An explicit direction is refused only when the endstop lies exactly on the limit at the
    // opposite end; positions in between are accepted.
    if ((rail->HomingPositiveDir && rail->PositionEndstop == rail->PositionMin) ||
        (!rail->HomingPositiveDir && rail->PositionEndstop == rail->PositionMax)) {
      return common::Fail(
          errors::NewConfigError("Invalid homing_positive_dir / position_endstop in '%s'", rail->Name));
    }
  } else {
    // The endstop must lie in the outer quarter at either end for a guess. With a range of 0 to
    // 200, q is 50: an endstop at 50 or below homes negative, at 150 or above positive, and one at
    // 100 is an error asking for the option.
    const double q = (rail->PositionMax - rail->PositionMin) * 0.25;
    bool inferred = false;
    if (rail->PositionEndstop <= rail->PositionMin + q) {
      inferred = false;
    } else if (rail->PositionEndstop >= rail->PositionMax - q) {
      inferred = true;
    } else {
      return common::Fail(
          errors::NewConfigError("Unable to infer homing_positive_dir in section '%s'", rail->Name));
    }
    // Read again with the inferred value so that the status shows what was used.
    rail->HomingPositiveDir = TRY(config.GetBoolean("homing_positive_dir", Default(inferred)));
  }
  return rail;
}

common::Result<pins::PinObjectPtr> PrinterRail::LookupEndstop(const std::string& pin, const std::string& name) {
  auto pins_obj = TRY(printer_->LookupObject("pins"));
  auto* ppins = dynamic_cast<pins::PrinterPins*>(pins_obj.get());
  if (ppins == nullptr) {
    return common::Fail(errors::NewConfigError("Internal error: pins object has wrong type"));
  }
  auto params = TRY(ppins->ParsePin(pin, true, true));
  // The key leaves out invert and pullup, so the same pin written with other settings finds the
  // existing entry and is refused instead of getting a second endstop.
  const std::string key = params->ChipName + ":" + params->Pin;
  if (auto it = endstop_map_.find(key); it != endstop_map_.end()) {
    if (it->second.invert != params->Invert || it->second.pullup != params->Pullup) {
      return common::Fail(errors::NewConfigError(
          "Printer rail %s shared endstop pin %s must specify the same pullup/invert settings", Name, key));
    }
    // A shared pin keeps the name it was first listed under; the name passed in this time is not
    // used.
    return it->second.endstop;
  }
  auto endstop = TRY(ppins->SetupPin("endstop", pin));
  endstop_map_[key] = RailEndstop{endstop, params->Invert, params->Pullup};
  Endstops.push_back(Endstop{endstop, name});
  RETURN_IF_ERROR(query_endstops_->RegisterEndstop(endstop, name));
  return endstop;
}

// The stepper joins the list before its endstop is resolved, and an error does not take it out
// again. The builders below return that error and drop the whole rail.
common::Status PrinterRail::AddStepper(const StepperPtr& stepper, std::optional<std::string> endstop_pin,
                                       std::optional<std::string> endstop_name) {
  // Decides which stepper answers position queries, so the order of adding matters.
  if (Steppers.empty()) first_ = stepper;
  Steppers.push_back(stepper);
  pins::PinObjectPtr endstop;
  if (endstop_pin) {
    const std::string name = endstop_name ? *endstop_name : StepperShortName(stepper->GetName());
    endstop = TRY(LookupEndstop(*endstop_pin, name));
  } else {
    // NewGeneric has already entered this pin, so the lookup returns the main endstop without
    // creating another.
    endstop = TRY(LookupEndstop(EndstopPin, Name));
  }
  auto* acceptor = dynamic_cast<mcu::Endstop*>(endstop.get());
  if (acceptor == nullptr) {
    return common::Fail(errors::NewConfigError("Internal error: endstop object has wrong type"));
  }
  // Links the stepper to the endstop object; with a shared pin, each stepper on it is added to the
  // same object.
  acceptor->AddStepper(stepper);
  return common::Ok();
}

common::Status PrinterRail::AddStepperFromConfig(const ConfigWrapper& config) {
  auto stepper = TRY(PrinterStepper(config, StepperUnitsInRadians));
  std::optional<std::string> pin;
  // Left unset when the section has no endstop_pin, which makes AddStepper use the main endstop.
  if (config.GetFileConfig().HasOption(config.GetName(), "endstop_pin")) pin = TRY(config.Get("endstop_pin"));
  return AddStepper(stepper, pin, std::nullopt);
}

std::string PrinterRail::GetShortName() const {
  if (Name.starts_with("stepper") && Name.size() > 7) return Name.substr(8);
  const auto last = Name.find_last_of(" \t");
  if (last == std::string::npos) return Name;
  std::string word = Name.substr(last + 1);
  return word.empty() ? Name : word;
}

HomingInfo PrinterRail::GetHomingInfo() const {
  // Filled by position, so the order must follow the fields of HomingInfo. Five of the six are
  // doubles, and swapping two would still compile.
  return HomingInfo{HomingSpeed,        PositionEndstop,   HomingRetractSpeed,
                    HomingRetractDist,  HomingPositiveDir, SecondHomingSpeed};
}

double PrinterRail::GetCommandedPosition() const { return first_ ? first_->GetCommandedPosition() : 0.; }

double PrinterRail::CalcPositionFromCoord(double x, double y, double z) const {
  return first_ ? first_->CalcPositionFromCoord(x, y, z) : 0.;
}

void PrinterRail::SetupItersolve(const ItersolveAlloc& alloc) {
  // Each stepper gets its own call with the same allocator.
  for (auto& s : Steppers) s->SetupItersolve(alloc);
}

void PrinterRail::SetTrapq(chelper::Trapq tq) {
  for (auto& s : Steppers) s->SetTrapq(tq);
}

void PrinterRail::SetPosition(double x, double y, double z) {
  for (auto& s : Steppers) s->SetPosition(x, y, z);
}

common::Result<RailPtr> NewGenericPrinterRail(const ConfigWrapper& config, bool need_position_minmax,
                                              std::optional<double> default_position_endstop,
                                              bool units_in_radians) {
  return PrinterRail::NewGeneric(config, need_position_minmax, default_position_endstop, units_in_radians);
}

common::Result<RailPtr> NewRail(const ConfigWrapper& config) {
  auto rail = TRY(NewGenericPrinterRail(config, true, std::nullopt, false));
  RETURN_IF_ERROR(rail->AddStepperFromConfig(config));
  return rail;
}

common::Result<RailPtr> LookupMultiRail(const ConfigWrapper& config) {
  auto rail = TRY(NewRail(config));
  // For a section named stepper_z this tries stepper_z1, stepper_z2 and so on, to 98 at most. With
  // stepper_z1 and stepper_z3 but no stepper_z2, only the first is added.
  for (int i = 1; i < 99; ++i) {
    const std::string section = config.GetName() + std::to_string(i);
    if (!config.HasSection(section)) break;
    RETURN_IF_ERROR(rail->AddStepperFromConfig(config.GetSection(section)));
  }
  return rail;
}

}  // namespace zelto::stepper
