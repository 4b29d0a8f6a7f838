#include "motionhost/internal/kinematics/corexy/corexy.h"

#include <cmath>

#include "motionhost/internal/chelper/handles.h"
#include "motionhost/internal/logging/logging.h"

namespace zelto::kinematics::corexy {

common::Result<std::shared_ptr<CoreXYKinematics>> CoreXYKinematics::New(const ToolHeadPtr& toolhead,
                                                                         const configfile::ConfigWrapper& config) {
  std::shared_ptr<CoreXYKinematics> k(new CoreXYKinematics());
  k->toolhead_ = toolhead;
  RETURN_IF_ERROR(k->LookupRails(config));
  // Each XY endstop also records the other rail's steppers, since both motors move the
  // carriage along either axis.
  for (const auto& s : k->rails_[1]->GetSteppers()) cartesian::AddStepperToRailEndstop(k->rails_[0], s);
  for (const auto& s : k->rails_[0]->GetSteppers()) cartesian::AddStepperToRailEndstop(k->rails_[1], s);
  k->rails_[0]->SetupItersolve([] { return chelper::CoreXYStepperAlloc('+'); });
  k->rails_[1]->SetupItersolve([] { return chelper::CoreXYStepperAlloc('-'); });
  k->rails_[2]->SetupItersolve([] { return chelper::CartesianStepperAlloc('z'); });
  k->BindTrapq(toolhead);
  RETURN_IF_ERROR(k->ReadZLimitsAndReset(config, toolhead));
  return k;
}

std::vector<double> CoreXYKinematics::CalcPosition(const std::map<std::string, double>& stepper_positions) {
  const double a = RailPosition(stepper_positions, 0);
  const double b = RailPosition(stepper_positions, 1);
  const double c = RailPosition(stepper_positions, 2);
  return {(a + b) * 0.5, (a - b) * 0.5, c};
}

namespace {

void SetRailTrapq(const RailPtr& rail, chelper::Trapq tq) {
  for (const auto& s : rail->GetSteppers()) s->SetTrapq(tq);
}

// Puts the XY steppers back on the tool head's queue, whatever way a diagonal homing
// run ends.
struct RebindXY {
  const std::vector<RailPtr>& rails;
  const ToolHeadPtr& toolhead;
  ~RebindXY() {
    const chelper::Trapq tq = toolhead->GetTrapq();
    SetRailTrapq(rails[0], tq);
    SetRailTrapq(rails[1], tq);
  }
};

// Restores the rail's homing speed exactly (multiplying and dividing by the root of
// two need not give the configured value back).
struct RestoreSpeed {
  const RailPtr& rail;
  double speed;
  ~RestoreSpeed() { rail->HomingSpeed = speed; }
};

}  // namespace

common::Status CoreXYKinematics::Home(HomingState& homing_state, bool diagonal) {
  const auto axes = homing_state.GetAxes();
  if (!diagonal) {
    for (int axis : axes) {
      if (axis < 0 || axis > 2) continue;
      RETURN_IF_ERROR(HomeAxis(homing_state, axis, rails_[static_cast<std::size_t>(axis)]));
    }
    return common::Ok();
  }
  // Only the motor of the axis being homed follows the tool head, so the carriage
  // travels diagonally and the other motor stands still.
  SetRailTrapq(rails_[0], chelper::Trapq{});
  SetRailTrapq(rails_[1], chelper::Trapq{});
  RebindXY rebind{rails_, toolhead_};
  const chelper::Trapq tq = toolhead_->GetTrapq();
  for (int axis : axes) {
    if (axis < 0 || axis > 2) continue;
    const RailPtr& rail = rails_[static_cast<std::size_t>(axis)];
    SetRailTrapq(rail, tq);
    RestoreSpeed restore{rail, rail->HomingSpeed};
    rail->HomingSpeed *= kSqrt2;
    RETURN_IF_ERROR(HomeAxis(homing_state, axis, rail));
  }
  return common::Ok();
}

common::Result<bool> CoreXYKinematics::Probe(ProbingHomingState& homing_state, const OptCoord& target,
                                             std::optional<double> speed, double retract_dist,
                                             std::optional<double> retract_speed) {
  const auto axes = homing_state.GetAxes();
  if (axes == std::vector<int>{0, 1}) {
    const Coord pos = toolhead_->GetPosition();
    const double dx = target.X - pos.x;
    const double dy = target.Y - pos.y;
    if (std::fabs(dx) > 1e-6 && std::fabs(std::fabs(dx) - std::fabs(dy)) < 1e-6) {
      // A 45-degree move turns only one motor.
      const RailPtr& rail = dx * dy > 0 ? rails_[0] : rails_[1];
      std::vector<std::string> names;
      for (const auto& s : rail->GetSteppers()) names.push_back(s->GetName());
      return homing_state.ProbeRails({rail}, target, speed, names, retract_dist, retract_speed);
    }
  }
  bool all_moved = true;
  for (int axis : axes) {
    if (axis < 0 || axis > 2) continue;
    logging::Infof("probing: %d, %d, %d", 4, 4, axis);
    auto moved = homing_state.ProbeRails({rails_[static_cast<std::size_t>(axis)]}, target, speed, std::nullopt,
                                         retract_dist, retract_speed);
    if (!moved) return std::unexpected(moved.error());
    all_moved = all_moved && *moved;
  }
  return all_moved;
}

common::Result<KinematicsPtr> Load(const configfile::ConfigWrapper& config, const configfile::ObjectPtr& toolhead) {
  auto th = TRY(AsToolHead(config, toolhead));
  auto k = TRY(CoreXYKinematics::New(th, config));
  return KinematicsPtr(k);
}

void Register() { kinematics::Register("corexy", Load); }

}  // namespace zelto::kinematics::corexy
