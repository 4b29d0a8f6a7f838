/*
 * Hands the stepper over only when a dynamic cast finds an mcu::Endstop; other objects, null
 * included, are left alone.
 */
#include "motionhost/internal/kinematics/cartesian/endstop_share.h"

#include "motionhost/internal/mcu/endstop.h"

namespace zelto::kinematics::cartesian {

void ShareStepperWithEndstop(const pins::PinObjectPtr& endstop, const std::shared_ptr<stepper::MCUStepper>& stepper) {
  if (auto e = std::dynamic_pointer_cast<mcu::Endstop>(endstop)) e->AddStepper(stepper);
}

}  // namespace zelto::kinematics::cartesian
