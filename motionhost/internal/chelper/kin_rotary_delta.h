// Position function of a rotary-delta arm: the angle of a shoulder whose upper arm
// swings in a vertical plane through the machine centre and whose lower arm joins the
// elbow to the effector.
#pragma once

#include <cmath>

#include "motionhost/internal/chelper/handles.h"
#include "motionhost/internal/chelper/itersolve.h"

namespace zelto::chelper {

struct rotary_stepper {
  stepper_kinematics sk;
  double cos, sin;
  double shoulder_radius, shoulder_height;
  double upper_arm2, lower_arm2;
};

// A record for the arm at `angle` radians around the centre; null when no memory is
// available.
stepper_kinematics* rotary_delta_stepper_alloc(double shoulder_radius, double shoulder_height, double angle,
                                               double upper_arm, double lower_arm);

// The angle, from the outward horizontal and positive upwards, of an upper arm of
// squared length upper_arm2 whose elbow lies at squared distance lower_arm2 from the
// point (dx, dy) of the arm's plane; of the two elbow positions, the outer one. The
// elbow is at (ex / s, ey / s); the common factor s leaves the angle as it is.
inline double rotary_two_arm_calc(double dx, double dy, double upper_arm2, double lower_arm2) {
  const double inv = 1.0 / dy;
  const double e = (0.5 * inv) * (upper_arm2 + dy * dy + dx * dx - lower_arm2);
  const double k = dx * inv;
  const double s = 1.0 + k * k;
  const double ex = std::sqrt(s * upper_arm2 - e * e) + e * k;
  const double ey = e * s - k * ex;
  return std::atan2(ey, ex);
}

inline double rotary_stepper_calc_position(stepper_kinematics* sk, move* m, double move_time) {
  const rotary_stepper* rs = reinterpret_cast<const rotary_stepper*>(sk);
  const coord c = move_get_coord(m, move_time);
  // The lower arm projected into the upper arm's plane.
  const double dx = c.x * rs->cos + c.y * rs->sin - rs->shoulder_radius;
  const double q = c.y * rs->cos - c.x * rs->sin;
  const double dy = c.z - rs->shoulder_height;
  return rotary_two_arm_calc(dx, dy, rs->upper_arm2, rs->lower_arm2 - q * q);
}

StepperKinematics RotaryDeltaStepperAlloc(double shoulder_radius, double shoulder_height, double angle,
                                          double upper_arm, double lower_arm);

}  // namespace zelto::chelper
