// Position functions of a corexy stepper: X + Y for the '+' stepper, X - Y for the '-'
// stepper.
#pragma once

#include "motionhost/internal/chelper/itersolve.h"

namespace zelto::chelper {

// A record for type '+' or '-'; null for any other type or when no memory is available.
stepper_kinematics* corexy_stepper_alloc(char type);

// Defined here so the solver can inline them.
inline double corexy_stepper_plus_calc_position(stepper_kinematics*, move* m, double move_time) {
  const coord c = move_get_coord(m, move_time);
  return c.x + c.y;
}
inline double corexy_stepper_minus_calc_position(stepper_kinematics*, move* m, double move_time) {
  const coord c = move_get_coord(m, move_time);
  return c.x - c.y;
}

}  // namespace zelto::chelper
