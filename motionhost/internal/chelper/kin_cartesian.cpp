#include "motionhost/internal/chelper/kin_cartesian.h"

#include <cstdlib>

namespace zelto::chelper {

stepper_kinematics* cartesian_stepper_alloc(char axis) {
  sk_calc_callback cb;
  int32_t flags;
  switch (axis) {
    case 'x': cb = cart_stepper_x_calc_position; flags = AF_X; break;
    case 'y': cb = cart_stepper_y_calc_position; flags = AF_Y; break;
    case 'z': cb = cart_stepper_z_calc_position; flags = AF_Z; break;
    default: return nullptr;
  }
  auto* sk = static_cast<stepper_kinematics*>(std::calloc(1, sizeof(stepper_kinematics)));
  if (sk == nullptr) {
    return nullptr;
  }
  sk->calc_position_cb = cb;
  sk->active_flags = flags;
  return sk;
}

}  // namespace zelto::chelper
