// Position function of a deltesian carriage: the height of the carriage whose rigid
// arm, pivoting on a column at x = arm_x, holds the tool.
#pragma once

#include <cmath>

#include "motionhost/internal/chelper/handles.h"
#include "motionhost/internal/chelper/itersolve.h"

namespace zelto::chelper {

struct deltesian_stepper {
  stepper_kinematics sk;
  double arm2;
  double arm_x;
};

// A record for the carriage on the column at x = arm_x with the arm length squared
// `arm2`; null when no memory is available.
stepper_kinematics* deltesian_stepper_alloc(double arm2, double arm_x);

inline double deltesian_stepper_calc_position(stepper_kinematics* sk, move* m, double move_time) {
  const deltesian_stepper* ds = reinterpret_cast<const deltesian_stepper*>(sk);
  const coord c = move_get_coord(m, move_time);
  const double dx = c.x - ds->arm_x;
  return std::sqrt(ds->arm2 - dx * dx) + c.z;
}

StepperKinematics DeltesianStepperAlloc(double arm2, double arm_x);

}  // namespace zelto::chelper
