/*
 * Builds the record whose position function reads the arm values back through its embedded sk.
 */
#include "motionhost/internal/chelper/kin_deltesian.h"

#include <cstdlib>

namespace zelto::chelper {

stepper_kinematics* deltesian_stepper_alloc(double arm2, double arm_x) {
  auto* ds = static_cast<deltesian_stepper*>(std::calloc(1, sizeof(deltesian_stepper)));
  if (ds == nullptr) return nullptr;
  ds->sk.calc_position_cb = deltesian_stepper_calc_position;
  // Y is left out because the carriage height depends on X and Z alone.
  ds->sk.active_flags = AF_X | AF_Z;
  ds->arm2 = arm2;
  ds->arm_x = arm_x;
  return &ds->sk;
}

StepperKinematics DeltesianStepperAlloc(double arm2, double arm_x) { return {deltesian_stepper_alloc(arm2, arm_x)}; }

}  // namespace zelto::chelper
