/*
 * Allocates the record that ties a cable's anchor to its length function, raw or as a
 * StepperKinematics.
 */
#include "motionhost/internal/chelper/kin_winch.h"

#include <cstdlib>

namespace zelto::chelper {

stepper_kinematics* winch_stepper_alloc(double anchor_x, double anchor_y, double anchor_z) {
  auto* ws = static_cast<winch_stepper*>(std::calloc(1, sizeof(winch_stepper)));
  if (ws == nullptr) return nullptr;
  ws->sk.calc_position_cb = winch_stepper_calc_position;
  ws->sk.active_flags = AF_X | AF_Y | AF_Z;
  ws->anchor.x = anchor_x;
  ws->anchor.y = anchor_y;
  ws->anchor.z = anchor_z;
  // sk is the first member, so this is also the address calloc returned, and free() accepts it.
  return &ws->sk;
}

StepperKinematics WinchStepperAlloc(double anchor_x, double anchor_y, double anchor_z) {
  return {winch_stepper_alloc(anchor_x, anchor_y, anchor_z)};
}

}  // namespace zelto::chelper
