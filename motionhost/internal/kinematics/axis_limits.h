// The axis-range bookkeeping of the rail-per-axis models (cartesian, CoreXY, CoreXZ):
// which of X, Y, Z are homed, the range each may move in, the move check against those
// ranges and the speed limit of Z motion. Kept apart from the rails so that the rules
// can be exercised on plain numbers.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <utility>

#include "common/error.h"
#include "motionhost/internal/kinematics/kinematics.h"
#include "motionhost/internal/value/value.h"

namespace zelto::kinematics {

using Range = std::pair<double, double>;

// A range with low above high marks an axis that is not homed.
inline constexpr Range kUnhomedRange{1.0, -1.0};

inline constexpr std::string_view kMustHomeAxisFirst = "Must home axis first";

// The index of an axis letter in "xyz", or -1 for any other character.
int AxisIndex(char letter);

class AxisLimits {
 public:
  AxisLimits() = default;
  // The reported range of each axis (E members 0) and the Z limits; every axis starts
  // unhomed.
  AxisLimits(const Coord& axes_min, const Coord& axes_max, double max_z_velocity, double max_z_accel);

  // Every axis whose letter occurs in the text becomes unhomed.
  void ClearHomingState(std::string_view axes);
  // The axis becomes homed with this range.
  void SetRange(int axis, Range range) { limits_.at(static_cast<std::size_t>(axis)) = range; }
  // Takes the range only when the axis is homed now.
  void UpdateLimits(int axis, Range range);
  bool IsHomed(int axis) const;
  const Range& Limit(int axis) const { return limits_.at(static_cast<std::size_t>(axis)); }

  // "homed_axes", "axis_minimum", "axis_maximum".
  value::Map GetStatus() const;
  // Rejects a move that leaves a homed range or moves an unhomed axis, and holds the Z
  // component within the Z speed and acceleration limits.
  common::Status CheckMove(Move& move) const;
  // The per-axis check: the first moving axis whose end lies outside its range decides.
  common::Status CheckEndstops(const Move& move) const;

 private:
  std::array<Range, 3> limits_{kUnhomedRange, kUnhomedRange, kUnhomedRange};
  Coord axes_min_{};
  Coord axes_max_{};
  double max_z_velocity_ = 0;
  double max_z_accel_ = 0;
};

// The two positions of one rail's homing move: the move position holds only the
// endstop position on the axis; the force position puts the axis 1.5 range spans
// beyond the endstop on the side away from it.
struct HomingPositions {
  OptCoord forcepos;
  OptCoord movepos;
};
HomingPositions AxisHomingPositions(int axis, Range range, double position_endstop, bool positive_dir);

}  // namespace zelto::kinematics
