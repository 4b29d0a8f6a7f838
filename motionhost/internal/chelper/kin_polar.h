// Position functions of a polar machine: the bed's rotation angle about the origin and
// the arm's radius, both from the tool's X and Y.
#pragma once

#include <cmath>
#include <numbers>

#include "motionhost/internal/chelper/handles.h"
#include "motionhost/internal/chelper/itersolve.h"

namespace zelto::chelper {

// 'a' for the bed angle (radians), 'r' for the arm radius; null for any other type or
// when no memory is available.
stepper_kinematics* polar_stepper_alloc(char type);

inline double polar_stepper_radius_calc_position(stepper_kinematics*, move* m, double move_time) {
  const coord c = move_get_coord(m, move_time);
  return std::sqrt(c.x * c.x + c.y * c.y);
}

// Radius below which the tool counts as standing on the bed's centre: far below a step
// of any arm, and far above the rounding of a move that ends on the centre.
inline constexpr double kPolarCentreRadius = 1e-9;

// The equivalent angle nearest the bed's last position, so that crossing the -X axis
// turns the bed the short way instead of a full turn back. On the centre every angle is
// the same point: the bed stays where it is (the host turns it there on a circle just
// off the centre, never by a jump of the angle).
inline double polar_stepper_angle_calc_position(stepper_kinematics* sk, move* m, double move_time) {
  const coord c = move_get_coord(m, move_time);
  if (c.x * c.x + c.y * c.y < kPolarCentreRadius * kPolarCentreRadius) return sk->commanded_pos;
  const double angle = std::atan2(c.y, c.x);
  if (angle - sk->commanded_pos > std::numbers::pi) return angle - 2 * std::numbers::pi;
  if (angle - sk->commanded_pos < -std::numbers::pi) return angle + 2 * std::numbers::pi;
  return angle;
}

// Brings the bed's position back into [-pi, pi] after the solver has moved past it.
void polar_stepper_angle_post_fixup(stepper_kinematics* sk);

StepperKinematics PolarStepperAlloc(char type);

}  // namespace zelto::chelper
