// Position functions of a corexz stepper: X + Z for the '+' stepper, X - Z for the '-'
// stepper.
#pragma once

#include "motionhost/internal/chelper/itersolve.h"

namespace zelto::chelper {

// A record for type '+' or '-'; null for any other type or when no memory is available.
stepper_kinematics* corexz_stepper_alloc(char type);

// Defined here so the solver can inline them.
inline double corexz_stepper_plus_calc_position(stepper_kinematics*, move* m, double move_time) {
  const coord c = move_get_coord(m, move_time);
  return c.x + c.z;
}
inline double corexz_stepper_minus_calc_position(stepper_kinematics*, move* m, double move_time) {
  const coord c = move_get_coord(m, move_time);
  return c.x - c.z;
}

}  // namespace zelto::chelper
