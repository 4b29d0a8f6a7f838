// Position functions of a plain one-axis stepper: the X, Y or Z coordinate.
#pragma once

#include "motionhost/internal/chelper/itersolve.h"

namespace zelto::chelper {

// A record for axis 'x', 'y' or 'z'; null for any other letter (a record without a
// position function would crash the solver) or when no memory is available.
stepper_kinematics* cartesian_stepper_alloc(char axis);

// Defined here so the solver can inline them.
inline double cart_stepper_x_calc_position(stepper_kinematics*, move* m, double move_time) {
  return m->start_pos.x + m->axes_r.x * move_get_distance(m, move_time);
}
inline double cart_stepper_y_calc_position(stepper_kinematics*, move* m, double move_time) {
  return m->start_pos.y + m->axes_r.y * move_get_distance(m, move_time);
}
inline double cart_stepper_z_calc_position(stepper_kinematics*, move* m, double move_time) {
  return m->start_pos.z + m->axes_r.z * move_get_distance(m, move_time);
}

}  // namespace zelto::chelper
