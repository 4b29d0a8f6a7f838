/*
 * Builds the record whose embedded sk the position function casts back to reach the arm and tower
 * values.
 */
#include "motionhost/internal/chelper/kin_delta.h"

#include <cstdlib>

namespace zelto::chelper {

stepper_kinematics* delta_stepper_alloc(double arm2, double tower_x, double tower_y) {
  auto* ds = static_cast<delta_stepper*>(std::calloc(1, sizeof(delta_stepper)));
  if (ds == nullptr) return nullptr;
  ds->sk.calc_position_cb = delta_stepper_calc_position;
  ds->sk.active_flags = AF_X | AF_Y | AF_Z;
  // Already squared: 25 at distance 3 from the tower puts the carriage sqrt(25 - 9) = 4 above the
  // effector.
  ds->arm2 = arm2;
  ds->tower_x = tower_x;
  ds->tower_y = tower_y;
  return &ds->sk;
}

StepperKinematics DeltaStepperAlloc(double arm2, double tower_x, double tower_y) {
  return {delta_stepper_alloc(arm2, tower_x, tower_y)};
}

}  // namespace zelto::chelper
