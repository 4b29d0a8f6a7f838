/*
 * Builds and reweights steppers that follow a weighted sum of X, Y and Z. Allocation and later
 * changes share one setter, so the active axes stay in step with the weights. The handle functions
 * forward to the raw ones.
 */
#include "motionhost/internal/chelper/kin_generic.h"

#include <cstdlib>

namespace zelto::chelper {

// Weights 1, -1, 0 give AF_X | AF_Y, so a move along Z alone is skipped.
void generic_cartesian_stepper_set_coeffs(stepper_kinematics* sk, double a_x, double a_y, double a_z) {
  auto* cs = reinterpret_cast<generic_cartesian_stepper*>(sk);
  cs->a.x = a_x;
  cs->a.y = a_y;
  cs->a.z = a_z;
  // The solver skips a stepper for moves along axes outside these flags.
  cs->sk.active_flags = (a_x != 0 ? AF_X : 0) | (a_y != 0 ? AF_Y : 0) | (a_z != 0 ? AF_Z : 0);
}

stepper_kinematics* generic_cartesian_stepper_alloc(double a_x, double a_y, double a_z) {
  auto* cs = static_cast<generic_cartesian_stepper*>(std::calloc(1, sizeof(generic_cartesian_stepper)));
  if (cs == nullptr) return nullptr;
  cs->sk.calc_position_cb = generic_cartesian_stepper_calc_position;
  generic_cartesian_stepper_set_coeffs(&cs->sk, a_x, a_y, a_z);
  return &cs->sk;
}

StepperKinematics GenericCartesianStepperAlloc(double a_x, double a_y, double a_z) {
  return {generic_cartesian_stepper_alloc(a_x, a_y, a_z)};
}

void GenericCartesianStepperSetCoeffs(StepperKinematics sk, double a_x, double a_y, double a_z) {
  // An empty handle is ignored, since the setter writes through its pointer unchecked.
  if (sk) generic_cartesian_stepper_set_coeffs(sk.sk, a_x, a_y, a_z);
}

}  // namespace zelto::chelper
