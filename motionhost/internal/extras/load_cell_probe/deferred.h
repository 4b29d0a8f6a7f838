// Where probing deferred to the board meets the load-cell probe. The board's deferred
// probe engine (one per probe, on the trigger's board) and the context through which it
// runs a whole probe point are not part of this package: an engine factory fills
// NewDeferredEngine at program start. Until one does, a probe has no engine, no
// context is ever offered and every request is probed host-paced.
#pragma once

#include <array>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/error.h"
#include "motionhost/internal/extras/deferred_probe/moves.h"
#include "motionhost/internal/extras/manual_probe/manual_probe.h"
#include "motionhost/internal/extras/trigger_analog/trigger_analog.h"
#include "motionhost/internal/gcode/command.h"
#include "motionhost/internal/printer/printer.h"

namespace zelto::load_cell_probe {

class LoadCellPrinterProbe;

// The engine declined before probing (unavailable, or the session could not start):
// the request goes on host-paced. A failed run is deferred_probe::kError.
inline constexpr common::ErrorKind kDeferredAbort{"DeferredProbeAbort"};

// One deferred run over a path of probe points.
struct DeferredTapRequest {
  gcode::GCodeCommand* command = nullptr;  // with the probing parameters of the run
  std::vector<std::array<double, 2>> path;  // probe positions (X, Y)
  double horizontal_move_z = 0;
  double travel_speed = 0;
  double retract_dist = 0;
};

// The board's tap session for one probe: the taps of every point of a path.
class DeferredProbeContext {
 public:
  virtual ~DeferredProbeContext() = default;
  virtual common::Result<std::vector<std::vector<manual_probe::ProbeResult>>> RunTaps(
      const DeferredTapRequest& request) = 0;
};
using DeferredProbeContextPtr = std::shared_ptr<DeferredProbeContext>;

class DeferredEngine {
 public:
  virtual ~DeferredEngine() = default;
  virtual bool Available() const = 0;
  // Why the engine cannot be used; empty when it can.
  virtual std::string Reason() const = 0;
  virtual common::Result<DeferredProbeContextPtr> NewContext(LoadCellPrinterProbe& probe) = 0;
};

using DeferredEngineFactory = std::function<std::shared_ptr<DeferredEngine>(
    printer::Printer& printer, const std::shared_ptr<trigger_analog::MCUTriggerAnalog>& trigger)>;
inline DeferredEngineFactory NewDeferredEngine;

}  // namespace zelto::load_cell_probe
