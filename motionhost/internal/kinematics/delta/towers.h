// What the linear and the rotary delta share: three rails (towers or arms a, b, c)
// that home together, one homed flag for all axes, the home-position exception of the
// range check and the shortcut that accepts XY moves no further out than the last fully
// checked one. A model adds its geometry: the reachable radius at a height and the
// speed limits of a move that passed the range check.
#pragma once

#include <array>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "motionhost/internal/kinematics/kinematics.h"

namespace zelto::kinematics::delta {

class TowerKinematics : public Kinematics {
 public:
  common::Status CheckMove(Move& move) override;
  void ClearHomingState(std::string_view axes) override;
  // "homed_axes", "axis_minimum", "axis_maximum".
  value::Map GetStatus(double eventtime) override;
  std::vector<StepperPtr> GetSteppers() override;
  void SetPosition(const Coord& pos, std::string_view homing_axes) override;

  const std::vector<RailPtr>& Rails() const { return rails; }
  const std::array<double, 3>& HomePosition() const { return homePosition; }
  double MaxZ() const { return maxZ; }
  double LimitZ() const { return limitZ; }
  double MaxXY2() const { return maxXY2; }

 protected:
  // The squared XY radius allowed at the move's end height.
  virtual double ReachLimit(double end_z) const = 0;
  // Speed limits of a move inside the reachable volume; returns the radius (squared)
  // up to which later XY moves may skip the full check (-1: none).
  virtual double LimitMove(Move& move, double limit) = 0;

  // Appends the rails of stepper_a, stepper_b and stepper_c (no position range; b and c
  // take a's position_endstop by default), each with the steppers of up to `max_extra`
  // numbered sections that follow its own without a gap; returns the three sections.
  common::Result<std::vector<configfile::ConfigWrapper>> LookupTowerRails(const configfile::ConfigWrapper& config,
                                                                          bool radians, int max_extra);
  // The rails' positions from the map (0 for a missing name).
  std::array<double, 3> RailPositions(const std::map<std::string, double>& stepper_positions) const;
  // Homes the three rails together from `force_z` below the home position; the homing
  // reports all three axes as changed.
  common::Status HomeTowers(HomingState& homing_state, double force_z);
  // Reported axis limits from maxXY2, minZ and maxZ.
  void SetAxesLimits();

  std::vector<RailPtr> rails;
  bool needHome = true;
  double limitXY2 = -1;
  std::array<double, 3> homePosition{};
  double maxZ = 0, minZ = 0, limitZ = 0, maxXY2 = 0;
  Coord axesMin{}, axesMax{};
};

// Three NaN values: a position that the stepper positions do not determine.
std::vector<double> UnknownPosition();

}  // namespace zelto::kinematics::delta
