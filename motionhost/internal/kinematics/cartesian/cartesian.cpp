/*
 * Runs three rails, one per axis, with an optional fourth for a second carriage, and turns rail
 * state into axis limits, homing moves and positions. Set-up order matters: LookupRails fills the
 * indexes 0 to 2 that later steps use, SetupDualCarriage appends its rail, BindTrapq then reaches
 * the steppers of all of them, and ReadZLimitsAndReset replaces the limits with unhomed ones.
 * Afterwards SetPosition marks axes homed, CheckMove tests moves against those ranges, and Home
 * sends each axis to its rail or to the dual-carriage controller.
 */
#include "motionhost/internal/kinematics/cartesian/cartesian.h"

#include <tuple>

#include "motionhost/internal/chelper/handles.h"
#include "motionhost/internal/errors/errors.h"
#include "motionhost/internal/kinematics/cartesian/endstop_share.h"

namespace zelto::kinematics::cartesian {

// The first section that fails to load ends the lookup, and rails already appended stay in rails_.
common::Status RailKinematics::LookupRails(const configfile::ConfigWrapper& config) {
  for (char letter : std::string_view("xyz")) {
    auto rail = stepper::LookupMultiRail(config.GetSection(std::string("stepper_") + letter));
    if (!rail) return std::unexpected(rail.error());
    rails_.push_back(*rail);
  }
  return common::Ok();
}

// Reaches only the steppers present at the time of the call, so a rail appended later is not bound
// by it.
void RailKinematics::BindTrapq(const ToolHeadPtr& toolhead) {
  const chelper::Trapq tq = toolhead->GetTrapq();
  for (const auto& s : GetSteppers()) s->SetTrapq(tq);
}

common::Status RailKinematics::ReadZLimitsAndReset(const configfile::ConfigWrapper& config,
                                                   const ToolHeadPtr& toolhead) {
  std::tie(max_z_velocity_, max_z_accel_) = TRY(ReadZLimits(config, toolhead));
  Coord axes_min, axes_max;
  axes_min.x = rails_[0]->PositionMin;
  axes_min.y = rails_[1]->PositionMin;
  axes_min.z = rails_[2]->PositionMin;
  axes_max.x = rails_[0]->PositionMax;
  axes_max.y = rails_[1]->PositionMax;
  axes_max.z = rails_[2]->PositionMax;
  // The new object starts with unhomed ranges, so the reported minimum and maximum do not allow
  // motion by themselves.
  limits_ = AxisLimits(axes_min, axes_max, max_z_velocity_, max_z_accel_);
  return common::Ok();
}

double RailKinematics::RailPosition(const std::map<std::string, double>& stepper_positions, std::size_t i) const {
  auto it = stepper_positions.find(rails_[i]->GetName());
  return it == stepper_positions.end() ? 0.0 : it->second;
}

common::Status RailKinematics::CheckMove(Move& move) { return limits_.CheckMove(move); }

void RailKinematics::ClearHomingState(std::string_view axes) { limits_.ClearHomingState(axes); }

value::Map RailKinematics::GetStatus(double) { return limits_.GetStatus(); }

std::vector<StepperPtr> RailKinematics::GetSteppers() {
  std::vector<StepperPtr> out;
  for (const auto& rail : rails_) {
    for (const auto& s : rail->GetSteppers()) out.push_back(s);
  }
  return out;
}

void RailKinematics::SetPosition(const Coord& pos, std::string_view homing_axes) {
  // Every rail takes the position, a second carriage's included, but only the axes named in
  // homing_axes become homed. Other characters, uppercase letters too, are skipped.
  for (const auto& rail : rails_) rail->SetPosition(pos.x, pos.y, pos.z);
  for (char c : homing_axes) {
    const int axis = AxisIndex(c);
    if (axis < 0) continue;
    // On the shared axis this is the range of the primary carriage, which may differ from that of
    // rails_[axis].
    limits_.SetRange(axis, AxisRail(axis)->GetRange());
  }
}

RailPtr RailKinematics::AxisRail(int axis) const {
  // When the controller names no primary rail, the axis falls back to its own rail.
  if (dc_module_ && axis == dual_carriage_axis_) {
    if (RailPtr primary = dc_module_->GetPrimaryRail(axis)) return primary;
  }
  return rails_[static_cast<std::size_t>(axis)];
}

common::Status RailKinematics::SetupDualCarriage(const configfile::ConfigWrapper& config, const ToolHeadPtr& toolhead,
                                                 const std::map<std::string, std::string>& axes,
                                                 std::optional<std::string> default_axis,
                                                 const std::function<chelper::StepperKinematics(char)>& alloc,
                                                 bool multi_rail) {
  if (!config.HasSection("dual_carriage")) return common::Ok();
  const auto dc_config = config.GetSection("dual_carriage");
  const std::string axis = default_axis ? TRY(dc_config.GetChoice("axis", axes, configfile::Default(*default_axis)))
                                        : TRY(dc_config.GetChoice("axis", axes));
  // The choice yields the mapped value, a text whose first character is the axis letter: y gives
  // index 1. The text must not be empty, as front() is called on it.
  dual_carriage_axis_ = AxisIndex(axis.front());
  if (dual_carriage_axis_ < 0) return common::Fail(errors::NewConfigError("Invalid dual carriage axis: %s", axis));
  RailPtr rail = multi_rail ? TRY(stepper::LookupMultiRail(dc_config)) : TRY(stepper::NewRail(dc_config));
  const char letter = axis.front();
  // alloc and letter are captured by value, so the function handed to the rail does not depend on
  // this call's parameters staying alive.
  rail->SetupItersolve([alloc, letter] { return alloc(letter); });
  // The rail must sit behind the three axis rails, whose places in the list double as axis
  // indexes.
  rails_.push_back(rail);
  const auto safe_dist = TRY(OptionalFloat(dc_config, "safe_distance", configfile::Min(0.0)));
  dc_module_ = TRY(idex_modes::DualCarriages::New(config.GetPrinter(), toolhead,
                                                  {rails_[static_cast<std::size_t>(dual_carriage_axis_)]}, {rail},
                                                  {dual_carriage_axis_}, {safe_dist}));
  return common::Ok();
}

common::Status RailKinematics::HomeAxes(HomingState& homing_state) {
  for (int axis : homing_state.GetAxes()) {
    if (axis < 0 || axis > 2) continue;
    if (dc_module_ && axis == dual_carriage_axis_) {
      // The controller takes the shared axis because two rails serve it; the other axes go
      // straight to HomeAxis.
      RETURN_IF_ERROR(dc_module_->Home(homing_state, axis));
    } else {
      RETURN_IF_ERROR(HomeAxis(homing_state, axis, rails_[static_cast<std::size_t>(axis)]));
    }
  }
  return common::Ok();
}

common::Status RailKinematics::HomeAxis(HomingState& homing_state, int axis, const RailPtr& rail) {
  const auto info = rail->GetHomingInfo();
  // The positions name this axis alone, and the rail's range sizes the approach, so a longer rail
  // gets a force position further out.
  const auto p = AxisHomingPositions(axis, rail->GetRange(), info.PositionEndstop, info.PositiveDir);
  return homing_state.HomeRails({rail}, p.forcepos, p.movepos);
}

common::Result<std::pair<double, double>> ReadZLimits(const configfile::ConfigWrapper& config,
                                                      const ToolHeadPtr& toolhead) {
  // The tool head's limits serve as both default and maximum, so an absent option passes its own
  // check and a Z limit cannot exceed them.
  const auto [max_velocity, max_accel] = toolhead->GetMaxVelocity();
  const double zv = TRY(config.GetFloat("max_z_velocity", configfile::Default(max_velocity), configfile::Above(0.0),
                                        configfile::Max(max_velocity)));
  const double za = TRY(config.GetFloat("max_z_accel", configfile::Default(max_accel), configfile::Above(0.0),
                                        configfile::Max(max_accel)));
  return std::make_pair(zv, za);
}

void AddStepperToRailEndstop(const RailPtr& rail, const StepperPtr& stepper) {
  const auto endstops = rail->GetEndstops();
  // front() needs at least one endstop; further endstops of the rail do not get the stepper.
  if (endstops.empty()) return;
  ShareStepperWithEndstop(endstops.front().endstop, stepper);
}

common::Result<std::shared_ptr<CartKinematics>> CartKinematics::New(const ToolHeadPtr& toolhead,
                                                                     const configfile::ConfigWrapper& config) {
  // The constructor is private, which rules out std::make_shared, so the object is made with new.
  std::shared_ptr<CartKinematics> k(new CartKinematics());
  k->printer_ = config.GetPrinter();
  RETURN_IF_ERROR(k->LookupRails(config));
  for (std::size_t i = 0; i < 3; ++i) {
    const char letter = "xyz"[i];
    k->rails_[i]->SetupItersolve([letter] { return chelper::CartesianStepperAlloc(letter); });
  }
  RETURN_IF_ERROR(k->SetupDualCarriage(config, toolhead, {{"x", "x"}, {"y", "y"}}, std::nullopt,
                                       [](char axis) { return chelper::CartesianStepperAlloc(axis); }, true));
  k->BindTrapq(toolhead);
  RETURN_IF_ERROR(k->ReadZLimitsAndReset(config, toolhead));
  return k;
}

std::vector<double> CartKinematics::CalcPosition(const std::map<std::string, double>& stepper_positions) {
  // With a second carriage the shared axis reads the primary carriage, and the list
  // keeps a fourth member (the last rail's position) that callers ignore.
  std::vector<double> out;
  for (std::size_t i = 0; i < rails_.size(); ++i) {
    // Index 3 reads its rail directly, because AxisRail takes an axis from 0 to 2. A rail whose
    // name is missing from the map reads 0.
    const RailPtr rail = i < 3 ? AxisRail(static_cast<int>(i)) : rails_[i];
    auto it = stepper_positions.find(rail->GetName());
    out.push_back(it == stepper_positions.end() ? 0.0 : it->second);
  }
  return out;
}

common::Status CartKinematics::Home(HomingState& homing_state, bool) { return HomeAxes(homing_state); }

void CartKinematics::UpdateLimits(int axis, std::pair<double, double> range) { limits_.UpdateLimits(axis, range); }

common::Result<KinematicsPtr> Load(const configfile::ConfigWrapper& config, const configfile::ObjectPtr& toolhead) {
  auto th = TRY(AsToolHead(config, toolhead));
  auto k = TRY(CartKinematics::New(th, config));
  return KinematicsPtr(k);
}

void Register() { kinematics::Register("cartesian", Load); }

}  // namespace zelto::kinematics::cartesian
