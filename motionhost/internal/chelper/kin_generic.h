// Position function of a stepper of the generic cartesian model: a fixed weighted sum
// of the tool's X, Y and Z (for example X + Y for one motor of a CoreXY-type gantry).
#pragma once

#include "motionhost/internal/chelper/handles.h"
#include "motionhost/internal/chelper/itersolve.h"

namespace zelto::chelper {

struct generic_cartesian_stepper {
  stepper_kinematics sk;
  coord a;  // the weights of X, Y and Z
};

// A record with the given weights; null when no memory is available.
stepper_kinematics* generic_cartesian_stepper_alloc(double a_x, double a_y, double a_z);
// New weights; the axes the stepper follows change with them.
void generic_cartesian_stepper_set_coeffs(stepper_kinematics* sk, double a_x, double a_y, double a_z);

inline double generic_cartesian_stepper_calc_position(stepper_kinematics* sk, move* m, double move_time) {
  const generic_cartesian_stepper* cs = reinterpret_cast<const generic_cartesian_stepper*>(sk);
  const coord c = move_get_coord(m, move_time);
  return cs->a.x * c.x + cs->a.y * c.y + cs->a.z * c.z;
}

StepperKinematics GenericCartesianStepperAlloc(double a_x, double a_y, double a_z);
void GenericCartesianStepperSetCoeffs(StepperKinematics sk, double a_x, double a_y, double a_z);

}  // namespace zelto::chelper
