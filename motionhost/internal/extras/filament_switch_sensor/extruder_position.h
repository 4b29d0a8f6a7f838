// The filament position of an extruder-like printer object at a past print time, as
// the filament sensors compare it with what they measure.
#pragma once

#include <functional>
#include <optional>

#include "motionhost/internal/configfile/printer_interface.h"

namespace zelto::extras::filament_switch_sensor {

// An object that follows filament (the extruders and extra extruder motors offer the
// operation through their own types; stand-ins through this one).
class PastPositionSource {
 public:
  virtual ~PastPositionSource() = default;
  virtual double FindPastPosition(double print_time) const = 0;
};

struct PastPosition {
  std::function<double(double print_time)> position;
  // False for an extruder without a motor of its own (its position stays 0).
  bool has_stepper = true;
};

// The past-position function of an object, or nothing when it has none.
std::optional<PastPosition> PastPositionOf(const configfile::ObjectPtr& obj);

}  // namespace zelto::extras::filament_switch_sensor
