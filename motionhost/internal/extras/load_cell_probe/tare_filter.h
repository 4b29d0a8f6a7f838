// The continuous tare filter of a load-cell probe: the design of the board's filter
// chain that its analog trigger compares through: an optional high-pass against drift
// of the zero point, an optional low-pass against vibration, and notches. The section's
// six filter options make the design installed at start; a probing command may change
// them for itself, and a command whose settings differ from the design in force
// redesigns the filter (the board gets it when the trigger is next armed).
//
// Everything runs on the reactor.
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "common/error.h"
#include "motionhost/internal/configfile/wrapper.h"
#include "motionhost/internal/extras/load_cell/sensor.h"
#include "motionhost/internal/extras/load_cell_probe/params.h"
#include "motionhost/internal/extras/trigger_analog/digital_filter.h"
#include "motionhost/internal/extras/trigger_analog/sos_filter.h"
#include "motionhost/internal/gcode/command.h"

namespace zelto::load_cell_probe {

// One design as a value: every field but the notches may be unset; a drift or buzz of
// 0 means no such section.
struct ContinuousTareFilter {
  std::optional<double> Sps;
  std::optional<double> Drift;
  std::optional<std::int64_t> DriftDelay;
  std::optional<double> Buzz;
  std::optional<std::int64_t> BuzzDelay;
  std::vector<double> Notches;
  std::optional<double> NotchQuality;

  bool Equal(const ContinuousTareFilter* other) const;
  // The sections from the table of designs; what the table lacks fails through `error`.
  common::Result<std::shared_ptr<trigger_analog::DigitalFilter>> DesignFilter(
      trigger_analog::ConfigErrorFunc error) const;
};

class ContinuousTareFilterHelper {
 public:
  // Reads the options, designs the configured filter and installs it into `sos_filter`;
  // a design the table lacks fails the start.
  static common::Result<std::unique_ptr<ContinuousTareFilterHelper>> New(
      const configfile::ConfigWrapper& config, load_cell::Sensor& sensor,
      std::shared_ptr<trigger_analog::MCUSosFilter> sos_filter);

  // The configured values with the command's parameters laid over them.
  common::Result<ContinuousTareFilter> BuildFilter(const gcode::GCodeCommand* gcmd) const;
  // Redesigns and installs the filter when the command's settings differ from the
  // design in force; on error nothing changes.
  common::Status UpdateFromCommand(gcode::GCodeCommand& gcmd);
  const ContinuousTareFilter& ActiveDesign() const { return active_design_; }

 private:
  ContinuousTareFilterHelper(double sps, ParamHelper drift, ParamHelper drift_delay, ParamHelper buzz,
                             ParamHelper buzz_delay, ParamHelper notches, ParamHelper notch_quality)
      : sps_(sps),
        drift_(std::move(drift)),
        drift_delay_(std::move(drift_delay)),
        buzz_(std::move(buzz)),
        buzz_delay_(std::move(buzz_delay)),
        notches_(std::move(notches)),
        notch_quality_(std::move(notch_quality)) {}

  std::shared_ptr<trigger_analog::MCUSosFilter> sos_filter_;
  double sps_;
  ParamHelper drift_, drift_delay_, buzz_, buzz_delay_, notches_, notch_quality_;
  ContinuousTareFilter config_design_;
  ContinuousTareFilter active_design_;
};

}  // namespace zelto::load_cell_probe
