/*
 * Tests an object against three unrelated types in turn and wraps the past-position method of the
 * first match in a function.
 */
#include "motionhost/internal/extras/filament_switch_sensor/extruder_position.h"

#include "motionhost/internal/extras/extruder_stepper/extruder_stepper.h"
#include "motionhost/internal/kinematics/extruder/printer_extruder.h"

namespace zelto::extras::filament_switch_sensor {

std::optional<PastPosition> PastPositionOf(const configfile::ObjectPtr& obj) {
  if (auto p = std::dynamic_pointer_cast<PastPositionSource>(obj)) {
    return PastPosition{[p](double t) { return p->FindPastPosition(t); }, true};
  }
  if (auto e = std::dynamic_pointer_cast<extruder::PrinterExtruder>(obj)) {
    // The captured pointer keeps the extruder alive as long as the function exists. An extruder
    // without a stepper still yields a function, and the flag lets the caller notice it.
    return PastPosition{[e](double t) { return e->FindPastPosition(t); }, e->GetExtruderStepper() != nullptr};
  }
  if (auto s = std::dynamic_pointer_cast<extruder_stepper::PrinterExtruderStepper>(obj)) {
    return PastPosition{[s](double t) { return s->FindPastPosition(t); }, true};
  }
  return std::nullopt;
}

}  // namespace zelto::extras::filament_switch_sensor
