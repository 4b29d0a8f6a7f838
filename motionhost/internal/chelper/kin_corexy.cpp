#include "motionhost/internal/chelper/kin_corexy.h"

#include <cstdlib>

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
  auto* sk = static_cast<stepper_kinematics*>(std::calloc(1, sizeof(stepper_kinematics)));
  if (sk == nullptr) {
    return nullptr;
  }
  sk->calc_position_cb = cb;
  sk->active_flags = AF_X | AF_Y;
  return sk;
}

}  // namespace zelto::chelper
