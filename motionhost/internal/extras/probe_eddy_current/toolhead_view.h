// The tool head as the eddy-current probe and the temperature probe see it: the real
// tool head through an adapter, or a test's stand-in that offers the view itself.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "motionhost/internal/configfile/printer_interface.h"

namespace zelto::extras::probe_eddy_current {

class EddyToolhead {
 public:
  virtual ~EddyToolhead() = default;
  virtual std::vector<double> GetPosition() = 0;
  // An absent coordinate keeps its commanded value.
  virtual common::Status ManualMove(const std::vector<std::optional<double>>& coord, double speed) = 0;
  virtual double GetLastMoveTime() = 0;
  virtual common::Status Dwell(double delay) = 0;
  virtual void WaitMoves() = 0;
  virtual void FlushStepGeneration() = 0;
  virtual void RegisterLookaheadCallback(std::function<void(double print_time)> cb) = 0;
  // X, Y, Z of the steppers' positions at a past print time, through the kinematics.
  virtual common::Result<std::vector<double>> PositionAt(double print_time) = 0;
  // X, Y, Z of the steppers' commanded positions (after flushing step generation).
  virtual std::vector<double> KinematicPosition() = 0;
  virtual std::string HomedAxes() = 0;
  // The active extruder's name, for heater commands.
  virtual std::string ExtruderName() = 0;
};

// The "toolhead" object as that view; the configuration error "Internal error: toolhead
// object has wrong type" for any other kind.
common::Result<std::shared_ptr<EddyToolhead>> LookupEddyToolhead(configfile::Printer& printer);

}  // namespace zelto::extras::probe_eddy_current
