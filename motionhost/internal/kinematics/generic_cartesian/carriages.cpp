/*
 * Implements the three carriage kinds of the generic cartesian model: a main and a dual carriage
 * with rails of their own, and an extra carriage that borrows the rail of the one it names. New
 * reads the options; a dual carriage also needs ResolvePrimaryCarriage once the table holds its
 * primary, which links the two and settles the axis. After that, the dual_carriage controller
 * decides which of the linked carriages is active.
 */
#include "motionhost/internal/kinematics/generic_cartesian/carriages.h"

#include "motionhost/internal/errors/errors.h"
#include "motionhost/internal/kinematics/axis_limits.h"
#include "motionhost/internal/kinematics/generic_cartesian/kinematic_stepper.h"
#include "motionhost/internal/stepper/rail.h"

namespace zelto::kinematics::generic_cartesian {

namespace {

const configfile::ChoiceMap kAxisChoices = {{"x", "x"}, {"y", "y"}, {"z", "z"}};

common::Result<RailPtr> CarriageRail(const configfile::ConfigWrapper& config) {
  return stepper::NewGenericPrinterRail(config, true, std::nullopt, false);
}

// Whether the controller runs the rail now; false without a controller or when the
// rail is none of its carriages.
bool ControllerRuns(configfile::Printer* printer, const RailPtr& rail) {
  auto dc = GetDCModule(printer);
  return dc && dc->IsActive(rail);
}

}  // namespace

// Null both when no dual_carriage object exists and when it has another type, so callers must test
// the result.
std::shared_ptr<idex_modes::DualCarriages> GetDCModule(configfile::Printer* printer) {
  return std::dynamic_pointer_cast<idex_modes::DualCarriages>(printer->LookupObjectDefault("dual_carriage", nullptr));
}

common::Result<std::shared_ptr<MainCarriage>> MainCarriage::New(const configfile::ConfigWrapper& config) {
  auto c = std::make_shared<MainCarriage>();
  c->printer_ = config.GetPrinter();
  c->rail_ = TRY(CarriageRail(config));
  const std::string name = c->rail_->GetShortName();
  // A carriage named x, y or z gets that axis by default; one named "left", for example, must give
  // the axis option.
  c->axis_name_ = kAxisChoices.contains(name) ? TRY(config.GetChoice("axis", kAxisChoices, configfile::Default(name)))
                                              : TRY(config.GetChoice("axis", kAxisChoices));
  c->axis_ = AxisIndex(c->axis_name_.front());
  return c;
}

common::Status MainCarriage::AddStepper(KinematicStepper& stepper) { return rail_->AddStepper(stepper.GetStepper()); }

std::string MainCarriage::GetName() const { return rail_->GetShortName(); }

CarriagePtr MainCarriage::GetDualCarriage() const { return dual_; }

// Without a partner the carriage is always active. Once a dual carriage is linked, the
// controller's answer counts, and without a controller that is false.
bool MainCarriage::IsActive() const { return !dual_ || ControllerRuns(printer_, rail_); }

common::Result<std::shared_ptr<DualCarriage>> DualCarriage::New(const configfile::ConfigWrapper& config) {
  auto c = std::make_shared<DualCarriage>();
  c->printer_ = config.GetPrinter();
  c->rail_ = TRY(CarriageRail(config));
  c->primary_name_ = TRY(OptionalString(config, "primary_carriage"));
  // With a primary, the axis option may be left out: axis_name_ then stays empty and
  // ResolvePrimaryCarriage takes the primary's. Without one, the axis is required here, and z is
  // refused only later, in ResolvePrimaryCarriage.
  if (c->primary_name_) {
    if (config.GetFileConfig().HasOption(config.GetName(), "axis")) {
      c->axis_name_ = TRY(config.GetChoice("axis", kAxisChoices));
    }
    c->safe_dist_ = TRY(OptionalFloat(config, "safe_distance", configfile::Min(0.0)));
  } else {
    c->axis_name_ = TRY(config.GetChoice("axis", kAxisChoices));
    c->axis_ = AxisIndex(c->axis_name_.front());
  }
  return c;
}

common::Status DualCarriage::AddStepper(KinematicStepper& stepper) { return rail_->AddStepper(stepper.GetStepper()); }

std::string DualCarriage::GetName() const { return rail_->GetShortName(); }

CarriagePtr DualCarriage::GetDualCarriage() const {
  // A carriage that takes over this one comes first; otherwise the answer is its own primary, held
  // weakly so that the pair does not keep each other alive.
  if (dual_) return dual_;
  return primary_.lock();
}

bool DualCarriage::IsActive() const { return ControllerRuns(printer_, rail_); }

// Uses shared_from_this, so the object must already be owned by a shared_ptr, as New arranges. The
// links are made only after the name, the axes and the primary's freedom have been checked.
common::Status DualCarriage::ResolvePrimaryCarriage(const CarriageTable& carriages) {
  const std::string name = GetName();
  if (primary_name_) {
    const auto it = carriages.find(*primary_name_);
    if (it == carriages.end()) {
      return common::Fail(
          errors::NewConfigError("primary_carriage = '%s' for '%s' is not a valid choice", *primary_name_, name));
    }
    const CarriagePtr& primary = it->second;
    std::string primary_axis;
    // Only main and dual carriages give an axis name here. For another kind primary_axis stays
    // empty, and the comparison below reports a mismatch.
    if (auto m = std::dynamic_pointer_cast<MainCarriage>(primary)) primary_axis = m->GetAxisName();
    if (auto d = std::dynamic_pointer_cast<DualCarriage>(primary)) primary_axis = d->GetAxisName();
    const std::string axis_name = axis_name_.empty() ? primary_axis : axis_name_;
    if (axis_name.empty() || axis_name != primary_axis) {
      return common::Fail(
          errors::NewConfigError("Mismatching axes between carriage '%s' (axis=%s) and dual_carriage '%s' (axis=%s)",
                                 primary->GetName(), primary_axis, name, axis_name));
    }
    axis_name_ = axis_name;
    axis_ = AxisIndex(axis_name.front());
    // One partner per carriage. As a dual carriage reports its own primary here too, one that
    // already has a primary cannot serve as the primary of a third.
    if (CarriagePtr existing = primary->GetDualCarriage()) {
      return common::Fail(errors::NewConfigError("Multiple dual carriages ('%s', '%s') for carriage '%s'",
                                                 existing->GetName(), name, primary->GetName()));
    }
    if (auto m = std::dynamic_pointer_cast<MainCarriage>(primary)) m->SetDualCarriage(shared_from_this());
    if (auto d = std::dynamic_pointer_cast<DualCarriage>(primary)) d->SetDualCarriage(shared_from_this());
    primary_ = primary;
    axis_ = primary->GetAxis();
  }
  // The controller's transform exists for x and y only.
  if (axis_ > 1) {
    return common::Fail(errors::NewConfigError("Invalid axis '%s' for dual_carriage '%s'", axis_name_, name));
  }
  return common::Ok();
}

common::Result<std::shared_ptr<ExtraCarriage>> ExtraCarriage::New(const configfile::ConfigWrapper& config,
                                                                  const CarriageTable& carriages) {
  auto c = std::make_shared<ExtraCarriage>();
  const std::string& section = config.GetName();
  const auto last = section.find_last_of(" \t");
  // Takes the last word of the section name, so "extra_carriage left" becomes "left"; a name
  // without a blank, or ending in one, is kept whole.
  c->name_ = last == std::string::npos || last + 1 == section.size() ? section : section.substr(last + 1);
  configfile::ChoiceMap choices;
  // The valid choices are the carriages already in the table, so the primary must be there before
  // this runs.
  for (const auto& [name, carriage] : carriages) choices[name] = name;
  const std::string primary = TRY(config.GetChoice("primary_carriage", choices));
  const auto it = carriages.find(primary);
  if (it == carriages.end()) {
    return common::Fail(
        errors::NewConfigError("primary_carriage = '%s' for '%s' is not a valid choice", primary, c->name_));
  }
  c->primary_ = it->second;
  c->endstop_pin_ = TRY(config.Get("endstop_pin"));
  return c;
}

common::Status ExtraCarriage::AddStepper(KinematicStepper& stepper) {
  // The motor joins the primary's rail but brings this carriage's own endstop pin and name, so the
  // rail can tell its endstop from the primary's.
  return primary_->GetRail()->AddStepper(stepper.GetStepper(), endstop_pin_, name_);
}

}  // namespace zelto::kinematics::generic_cartesian
