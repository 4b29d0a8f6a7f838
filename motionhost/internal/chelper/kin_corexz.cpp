/*
 * Pairs the sum or difference function with a record flagged for X and Z; a move along Y alone
 * changes neither result.
 */
#include "motionhost/internal/chelper/kin_corexz.h"

namespace zelto::chelper {

stepper_kinematics* corexz_stepper_alloc(char type) {
  sk_calc_callback cb;
  if (type == '+') {
    cb = corexz_stepper_plus_calc_position;
  } else if (type == '-') {
    cb = corexz_stepper_minus_calc_position;
  } else {
    return nullptr;
  }
  return stepper_kinematics_alloc(cb, AF_X | AF_Z);
}

}  // namespace zelto::chelper
