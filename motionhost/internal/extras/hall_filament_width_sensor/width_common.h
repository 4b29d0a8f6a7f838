// What the two filament width sensors share: the tool head's position as they read it,
// their analog inputs (whose readings they take on the reactor), the queue of readings
// that travel with the filament to the nozzle, and the extrusion factor that makes up
// for a width.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/error.h"
#include "motionhost/internal/configfile/printer_interface.h"
#include "motionhost/internal/mcu/pin_objects.h"

namespace zelto::extras::hall_filament_width_sensor {

// The tool head's commanded position (X, Y, Z, then the extruder's filament position).
class ToolheadPosition {
 public:
  virtual ~ToolheadPosition() = default;
  virtual std::vector<double> GetPosition() const = 0;
};

// The "toolhead" object through that view, or null when it is missing or offers none.
std::shared_ptr<ToolheadPosition> LookupToolheadPosition(configfile::Printer& printer);

// An analog input sampled `sample_count` times `sample_time` apart every 0.5 s; the
// last value of each report (0 to 1) reaches `on_reading` on the reactor. Configuration
// error "Internal error: pin object has wrong type" when the pin is no analog input.
common::Result<std::shared_ptr<mcu::ADCPin>> SetupWidthAdc(configfile::Printer& printer, const std::string& pin,
                                                           double sample_time, int sample_count,
                                                           std::function<void(double value)> on_reading);

// A reading and the extruder position at which its filament reaches the nozzle.
struct QueuedReading {
  double position = 0;
  double diameter = 0;
};
using ReadingQueue = std::deque<QueuedReading>;

// The extrusion factor in percent that gives a filament of `width` the flow of the
// nominal diameter: 100 * nominal^2 / width^2, to the nearest integer.
long FlowPercent(double nominal, double width);
// "M221 S<percent>"
std::string ExtrudeFactorScript(long percent);

}  // namespace zelto::extras::hall_filament_width_sensor
