// Position function of a linear-delta carriage: the height of the carriage on its
// tower, whose arm of fixed length joins it to the effector.
#pragma once

#include <cmath>

#include "motionhost/internal/chelper/handles.h"
#include "motionhost/internal/chelper/itersolve.h"

namespace zelto::chelper {

struct delta_stepper {
  stepper_kinematics sk;
  double arm2;
  double tower_x, tower_y;
};

// A record for a carriage on the tower at (tower_x, tower_y) with the arm length
// squared `arm2`; null when no memory is available.
stepper_kinematics* delta_stepper_alloc(double arm2, double tower_x, double tower_y);

// The carriage sits above the effector by the arm's vertical extent. Outside the
// reachable volume the root is of a negative number (NaN); the move check keeps
// planned moves inside it.
inline double delta_stepper_calc_position(stepper_kinematics* sk, move* m, double move_time) {
  const delta_stepper* ds = reinterpret_cast<const delta_stepper*>(sk);
  const coord c = move_get_coord(m, move_time);
  const double dx = ds->tower_x - c.x;
  const double dy = ds->tower_y - c.y;
  return std::sqrt(ds->arm2 - dx * dx - dy * dy) + c.z;
}

StepperKinematics DeltaStepperAlloc(double arm2, double tower_x, double tower_y);

}  // namespace zelto::chelper
