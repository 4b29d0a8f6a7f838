/*
 * Turns one arm's fixed geometry into the record its position function reads, so the trigonometry
 * of the arm angle and the squaring of lengths happen once here instead of on each evaluation.
 */
#include "motionhost/internal/chelper/kin_rotary_delta.h"

#include <cstdlib>

namespace zelto::chelper {

stepper_kinematics* rotary_delta_stepper_alloc(double shoulder_radius, double shoulder_height, double angle,
                                               double upper_arm, double lower_arm) {
  auto* rs = static_cast<rotary_stepper*>(std::calloc(1, sizeof(rotary_stepper)));
  if (rs == nullptr) return nullptr;
  rs->sk.calc_position_cb = rotary_stepper_calc_position;
  rs->sk.active_flags = AF_X | AF_Y | AF_Z;
  // These rotate the tool's X and Y into the arm's plane; at angle 0 the in-plane distance is x -
  // shoulder_radius and the sideways one is y.
  rs->cos = std::cos(angle);
  rs->sin = std::sin(angle);
  rs->shoulder_radius = shoulder_radius;
  rs->shoulder_height = shoulder_height;
  rs->upper_arm2 = upper_arm * upper_arm;
  rs->lower_arm2 = lower_arm * lower_arm;
  return &rs->sk;
}

StepperKinematics RotaryDeltaStepperAlloc(double shoulder_radius, double shoulder_height, double angle,
                                          double upper_arm, double lower_arm) {
  return {rotary_delta_stepper_alloc(shoulder_radius, shoulder_height, angle, upper_arm, lower_arm)};
}

}  // namespace zelto::chelper
