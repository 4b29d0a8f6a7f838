// A stepper as trigger synchronisation and the simulated endstop see it. The motion
// core's stepper objects implement it.
#pragma once

#include <memory>
#include <string>

namespace zelto::mcu {

class MCU;

class Stepper {
 public:
  virtual ~Stepper() = default;
  // The microcontroller that drives the stepper.
  virtual MCU* GetMcu() const = 0;
  // The configured name, for example "stepper_z".
  virtual std::string GetName() const = 0;
  // The stepper's object id on its microcontroller.
  virtual int GetOid() const = 0;
  // After a homing move: forget the queued steps and read the position from the
  // microcontroller again. Raises when the step queue cannot be reset.
  virtual void NoteHomingEnd() = 0;
};
using StepperPtr = std::shared_ptr<Stepper>;

}  // namespace zelto::mcu
