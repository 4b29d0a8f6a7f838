// A carriage that shares an axis with another one: a wrapper record between the step
// solver and the stepper's own kinematic model that maps the tool head's X and Y to
// the carriage's (offset + scale * coordinate) before the inner model sees them. A
// scale of 0 freezes the carriage along that axis; -1 mirrors it.
#pragma once

#include "motionhost/internal/chelper/itersolve.h"
#include "motionhost/internal/chelper/trapq.h"

namespace zelto::chelper {

struct dual_carriage_stepper {
  stepper_kinematics sk;
  stepper_kinematics* orig_sk;
  // A stationary private move (1000 s, no velocity): at its midpoint it is exactly the
  // transformed point, so the inner model can evaluate it without knowing the wrapper.
  move m;
  double x_scale, x_offs, y_scale, y_offs;
};

// A zeroed wrapper that passes positions through unchanged (scales 1, offsets 0) once an
// inner record is set; null when memory runs out. Released with free().
stepper_kinematics* dual_carriage_alloc();
// Wraps `orig_sk` (which the wrapper does not own) and takes over its active axes.
void dual_carriage_set_sk(stepper_kinematics* sk, stepper_kinematics* orig_sk);
// Sets the transform of axis 'x' or 'y' (-1 for any other letter). A zero scale drops
// the axis from the wrapper's active axes, so moves along it alone generate no steps;
// a non-zero one restores it only where the inner model moves with that axis.
int dual_carriage_set_transform(stepper_kinematics* sk, char axis, double scale, double offs);
double dual_carriage_calc_position(stepper_kinematics* sk, move* m, double move_time);

}  // namespace zelto::chelper
