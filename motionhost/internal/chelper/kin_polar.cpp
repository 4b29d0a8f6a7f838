/*
 * Creates angle or radius records for a polar machine; only the angle one gets a post callback,
 * which wraps its position.
 */
#include "motionhost/internal/chelper/kin_polar.h"

namespace zelto::chelper {

// One turn is enough, as the position function shifts an atan2 result by at most one: 3.5 becomes
// about -2.78.
void polar_stepper_angle_post_fixup(stepper_kinematics* sk) {
  if (sk->commanded_pos < -std::numbers::pi) {
    sk->commanded_pos += 2 * std::numbers::pi;
  } else if (sk->commanded_pos > std::numbers::pi) {
    sk->commanded_pos -= 2 * std::numbers::pi;
  }
}

stepper_kinematics* polar_stepper_alloc(char type) {
  stepper_kinematics* sk = nullptr;
  if (type == 'a') {
    sk = stepper_kinematics_alloc(polar_stepper_angle_calc_position, AF_X | AF_Y);
    if (sk != nullptr) sk->post_cb = polar_stepper_angle_post_fixup;
  } else if (type == 'r') {
    sk = stepper_kinematics_alloc(polar_stepper_radius_calc_position, AF_X | AF_Y);
  }
  return sk;
}

StepperKinematics PolarStepperAlloc(char type) { return {polar_stepper_alloc(type)}; }

}  // namespace zelto::chelper
