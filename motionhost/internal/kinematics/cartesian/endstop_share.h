// Adding a stepper to an endstop object that records the steppers it stops.
#pragma once

#include "motionhost/internal/pins/pins.h"
#include "motionhost/internal/stepper/stepper.h"

namespace zelto::kinematics::cartesian {

// Nothing happens when the object does not record extra steppers.
void ShareStepperWithEndstop(const pins::PinObjectPtr& endstop, const std::shared_ptr<stepper::MCUStepper>& stepper);

}  // namespace zelto::kinematics::cartesian
