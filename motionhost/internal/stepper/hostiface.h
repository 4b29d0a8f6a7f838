// What a stepper uses of its neighbours: the microcontroller object, the pin registry,
// the stepper view of trigger synchronisation, and the "motion_queuing" object.
#pragma once

#include "motionhost/internal/chelper/handles.h"
#include "motionhost/internal/extras/motion_queuing/motion_queuing.h"
#include "motionhost/internal/mcu/mcu.h"
#include "motionhost/internal/mcu/stepper_iface.h"
#include "motionhost/internal/pins/pins.h"
#include "motionhost/internal/serialhdl/cmdwrapper.h"

namespace zelto::stepper {

namespace motion = ::zelto::motion_queuing;
using StepperMotionQueuing = motion::PrinterMotionQueuing;

}  // namespace zelto::stepper
