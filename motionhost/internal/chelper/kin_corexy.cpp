/*
 * Pairs the sum or difference function with a record flagged for both X and Y, since either axis
 * turns the motor.
 */
#include "motionhost/internal/chelper/kin_corexy.h"

namespace zelto::chelper {

stepper_kinematics* corexy_stepper_alloc(char type) {
  sk_calc_callback cb;
  if (type == '+') {
    cb = corexy_stepper_plus_calc_position;
  } else if (type == '-') {
    cb = corexy_stepper_minus_calc_position;
  } else {
    return nullptr;
  }
  return stepper_kinematics_alloc(cb, AF_X | AF_Y);
}

}  // namespace zelto::chelper
