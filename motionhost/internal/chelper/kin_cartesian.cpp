/*
 * Picks the position function and matching activity flag for a stepper that follows a single axis,
 * then has the shared allocator build the record.
 */
#include "motionhost/internal/chelper/kin_cartesian.h"

namespace zelto::chelper {

stepper_kinematics* cartesian_stepper_alloc(char axis) {
  sk_calc_callback cb;
  int32_t flags;
  switch (axis) {
    case 'x': cb = cart_stepper_x_calc_position; flags = AF_X; break;
    case 'y': cb = cart_stepper_y_calc_position; flags = AF_Y; break;
    case 'z': cb = cart_stepper_z_calc_position; flags = AF_Z; break;
    // Matching is case-sensitive, so 'X' also yields null, before anything is allocated.
    default: return nullptr;
  }
  return stepper_kinematics_alloc(cb, flags);
}

}  // namespace zelto::chelper
