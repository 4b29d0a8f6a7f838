/*
 * Tracks homing through the ranges alone: a low end above the high end means unhomed, so there is
 * no separate flag to keep in step. SetRange homes an axis, ClearHomingState undoes it, and
 * UpdateLimits changes only an axis already homed. CheckMove tests moves against the same ranges
 * and slows Z motion, while AxisHomingPositions is a stateless helper for planning a homing run.
 */
#include "motionhost/internal/kinematics/axis_limits.h"

#include <cmath>

namespace zelto::kinematics {

int AxisIndex(char letter) {
  switch (letter) {
    case 'x': return 0;
    case 'y': return 1;
    case 'z': return 2;
  }
  return -1;
}

AxisLimits::AxisLimits(const Coord& axes_min, const Coord& axes_max, double max_z_velocity, double max_z_accel)
    : axes_min_(axes_min), axes_max_(axes_max), max_z_velocity_(max_z_velocity), max_z_accel_(max_z_accel) {}

void AxisLimits::ClearHomingState(std::string_view axes) {
  for (int axis = 0; axis < 3; ++axis) {
    if (axes.find("xyz"[axis]) != std::string_view::npos) SetRange(axis, kUnhomedRange);
  }
}

void AxisLimits::UpdateLimits(int axis, Range range) {
  if (IsHomed(axis)) SetRange(axis, range);
}

bool AxisLimits::IsHomed(int axis) const {
  const Range& r = Limit(axis);
  return r.first <= r.second;
}

value::Map AxisLimits::GetStatus() const {
  std::string homed;
  for (int axis = 0; axis < 3; ++axis) {
    if (IsHomed(axis)) homed.push_back("xyz"[axis]);
  }
  value::Map status;
  status.Set("homed_axes", homed);
  status.Set("axis_minimum", CoordValue(axes_min_));
  status.Set("axis_maximum", CoordValue(axes_max_));
  return status;
}

common::Status AxisLimits::CheckEndstops(const Move& move) const {
  const auto axes_d = move.AxesD();
  const Coord end = move.EndPos();
  for (int axis = 0; axis < 3; ++axis) {
    if (axes_d[static_cast<std::size_t>(axis)] == 0) continue;
    const double pos = CoordAxis(end, axis);
    const Range& r = Limit(axis);
    if (pos < r.first || pos > r.second) {
      if (r.first > r.second) return common::Fail(move.MoveError(kMustHomeAxisFirst));
      return common::Fail(move.MoveError());
    }
  }
  return common::Ok();
}

common::Status AxisLimits::CheckMove(Move& move) const {
  const Coord end = move.EndPos();
  const Range& x = limits_[0];
  const Range& y = limits_[1];
  // An unhomed X or Y leads here for every number, since none is both at least 1 and at most -1.
  // CheckEndstops then skips axes that do not move, so a still axis outside its range does not
  // block the move.
  if (end.x < x.first || end.x > x.second || end.y < y.first || end.y > y.second) {
    RETURN_IF_ERROR(CheckEndstops(move));
  }
  const double dz = move.AxesD()[2];
  if (dz == 0) return common::Ok();
  RETURN_IF_ERROR(CheckEndstops(move));
  // A move length of 10 with a dz of -2 gives a ratio of 5, so a Z velocity limit of 8 permits 40
  // along the path.
  const double z_ratio = move.MoveD() / std::fabs(dz);
  move.LimitSpeed(max_z_velocity_ * z_ratio, max_z_accel_ * z_ratio);
  return common::Ok();
}

HomingPositions AxisHomingPositions(int axis, Range range, double position_endstop, bool positive_dir) {
  HomingPositions p;
  p.movepos.Set(axis, position_endstop);
  // With an endstop at 0, a range of 0 to 200 and homing toward the low end, the force position is
  // 0 + 1.5 * 200 = 300.
  const double force = positive_dir ? position_endstop - 1.5 * (position_endstop - range.first)
                                    : position_endstop + 1.5 * (range.second - position_endstop);
  p.forcepos.Set(axis, force);
  return p;
}

}  // namespace zelto::kinematics
