// A tool head for the width sensors' tests: the extruder position the test sets.
#pragma once

#include <vector>

#include "motionhost/internal/configfile/printer_interface.h"
#include "motionhost/internal/extras/hall_filament_width_sensor/width_common.h"

namespace zelto::extras::hall_filament_width_sensor::testing {

class ToolheadStand final : public configfile::PrinterObject, public ToolheadPosition {
 public:
  std::vector<double> GetPosition() const override { return {0., 0., 0., e}; }
  double e = 0;
};

}  // namespace zelto::extras::hall_filament_width_sensor::testing
