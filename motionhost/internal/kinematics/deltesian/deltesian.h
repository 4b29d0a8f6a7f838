// The deltesian machine: X and Z come from two vertical carriages, left and right,
// each carrying a rigid arm whose lower end holds the tool; Y is an ordinary axis. The
// tool is at the lower intersection of the two arm circles in the X-Z plane. X and Z
// home together, both carriages rising to their endstops; moves near the X extremes,
// where a carriage step moves the tool furthest, are slowed.
#pragma once

#include <array>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"
#include "motionhost/internal/kinematics/kinematics.h"

namespace zelto::kinematics::deltesian {

class DeltesianKinematics final : public Kinematics {
 public:
  static common::Result<std::shared_ptr<DeltesianKinematics>> New(const ToolHeadPtr& toolhead,
                                                                   const configfile::ConfigWrapper& config);

  std::vector<double> CalcPosition(const std::map<std::string, double>& stepper_positions) override;
  common::Status CheckMove(Move& move) override;
  void ClearHomingState(std::string_view axes) override;
  value::Map GetStatus(double eventtime) override;
  std::vector<StepperPtr> GetSteppers() override;
  common::Status Home(HomingState& homing_state, bool diagonal) override;
  void SetPosition(const Coord& pos, std::string_view homing_axes) override;

  double HomeZ() const { return homeZ; }
  double SlowX2() const { return slowX2; }
  double VerySlowX2() const { return verySlowX2; }
  // The highest tool Z at x with both carriages at most at their endstops.
  double PillarsZMax(double x) const;
  // The tool's (x, z) for the left and right carriage heights.
  std::pair<double, double> ActuatorToCartesian(double left, double right) const;

 private:
  DeltesianKinematics() = default;

  std::vector<RailPtr> rails;  // left, right, y
  std::array<double, 2> armX{}, arm2{};
  std::array<std::pair<double, double>, 3> limits{};
  std::array<double, 2> absEndstop{};
  double homeZ = 0;
  double slowX2 = 0, verySlowX2 = 0;
  double maxVelocity = 0, maxAccel = 0;
  double maxZVelocity = 0, maxZAccel = 0;
  Coord axesMin{}, axesMax{};
  std::array<bool, 3> homedAxis{};
};

common::Result<KinematicsPtr> Load(const configfile::ConfigWrapper& config, const configfile::ObjectPtr& toolhead);
// Registers the model as "deltesian".
void Register();

}  // namespace zelto::kinematics::deltesian
