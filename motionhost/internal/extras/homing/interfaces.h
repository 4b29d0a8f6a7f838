// What the homing engine needs of its collaborators, as narrow views: the tool head, its
// kinematics and steppers as a homing move sees them, the result and session of a
// probe, and the deferred back-off that a microcontroller can run the instant a probe
// triggers. The real tool head and steppers are reached through adapters
// (AsHomingToolHead, AsHomingStepper); a manual stepper or a test offers the views
// itself.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "motionhost/internal/configfile/printer_interface.h"
#include "motionhost/internal/gcode/command.h"
#include "motionhost/internal/kinematics/kinematics.h"
#include "motionhost/internal/mcu/endstop.h"
#include "motionhost/internal/mcu/stepper_iface.h"
#include "motionhost/internal/reactor/reactor.h"
#include "motionhost/internal/stepper/rail.h"

namespace zelto::homing {

// A stepper as a homing move sees it.
class HomingStepper {
 public:
  virtual ~HomingStepper() = default;
  virtual std::string GetName() const = 0;
  virtual double GetStepDist() const = 0;
  virtual double GetCommandedPosition() const = 0;
  // The stepper position for a tool-head coordinate (x, y, z, e).
  virtual double CalcPositionFromCoord(const std::array<double, 4>& coord) const = 0;
  virtual std::int64_t GetMcuPosition() const = 0;
  virtual std::int64_t GetMcuPosition(double commanded_pos) const = 0;
  virtual std::int64_t GetPastMcuPosition(double print_time) const = 0;
  virtual double McuToCommandedPosition(std::int64_t mcu_pos) const = 0;
  // Raises when the step queue cannot be reset.
  virtual void NoteHomingEnd() = 0;
};
using HomingStepperPtr = std::shared_ptr<HomingStepper>;

// The kinematics as a homing move sees them.
class HomingKinematics {
 public:
  virtual ~HomingKinematics() = default;
  virtual std::vector<HomingStepperPtr> GetSteppers() = 0;
  // X, Y, Z of the stepper positions (keyed by stepper name); NaN where undetermined.
  virtual std::vector<double> CalcPosition(const std::map<std::string, double>& stepper_positions) = 0;
};

// The tool head as a homing move sees it. DripMove raises what the kinematics refuse.
class HomingToolHead {
 public:
  virtual ~HomingToolHead() = default;
  virtual void DripMove(const std::vector<double>& pos, double speed, reactor::DripCompletion& completion) = 0;
  virtual common::Status Dwell(double delay) = 0;
  virtual void FlushStepGeneration() = 0;
  virtual std::shared_ptr<HomingKinematics> GetKinematics() = 0;
  virtual double GetLastMoveTime() = 0;
  virtual std::vector<double> GetPosition() = 0;
  virtual common::Status Move(const std::vector<double>& pos, double speed) = 0;
  virtual common::Status SetPosition(const std::vector<double>& pos, std::string_view homing_axes = "") = 0;
};
using HomingToolHeadPtr = std::shared_ptr<HomingToolHead>;

// What G28 needs of the "toolhead" object: homing through its kinematics.
class Homer {
 public:
  virtual ~Homer() = default;
  virtual common::Status Home(kinematics::HomingState& homing_state, bool diagonal) = 0;
};

// The object as a homing tool head: itself when it offers the view, a view of the real
// tool head, else the configuration error "Internal error: toolhead object has wrong
// type".
common::Result<HomingToolHeadPtr> AsHomingToolHead(const configfile::ObjectPtr& obj);
// A stepper of an endstop as a homing stepper; null for a stepper of another kind.
HomingStepperPtr AsHomingStepper(const mcu::StepperPtr& stepper);

// One probe result as every probe session returns it. The full record (bed and test
// position) is manual_probe::ProbeResult, which implements this.
class ProbeResult {
 public:
  virtual ~ProbeResult() = default;
  virtual double GetBedZ() const = 0;
};
using ProbeResultPtr = std::shared_ptr<const ProbeResult>;

// A probe session: any number of probes between its start and its end; the results
// gathered so far are handed over (and forgotten) on each pull.
class ProbeSession {
 public:
  virtual ~ProbeSession() = default;
  virtual common::Status EndProbeSession() = 0;
  virtual std::vector<ProbeResultPtr> PullProbedResults() = 0;
  virtual common::Status RunProbe(gcode::GCodeCommand& gcmd) = 0;
};
using ProbeSessionPtr = std::shared_ptr<ProbeSession>;

// What Z homing through a probe needs of the "probe" object.
class ProbeSessionStarter {
 public:
  virtual ~ProbeSessionStarter() = default;
  virtual common::Result<ProbeSessionPtr> StartProbeSession(gcode::GCodeCommand& gcmd) = 0;
};

// A back-off prepared for one homing move, run by the microcontrollers when the trigger
// fires.
class DeferredRetractSession {
 public:
  virtual ~DeferredRetractSession() = default;
  // Loads and arms the back-off; raises when a microcontroller command is missing.
  virtual void Arm() = 0;
  virtual void Cancel() = 0;
  // The planned back-off of X, Y and Z.
  virtual std::array<double, 3> Delta() const = 0;
  // Seconds to wait for the back-off.
  virtual double Timeout() const = 0;
  // None when it did not report in time; false when a microcontroller reports that it
  // did not move (the trigger came before the back-off was armed).
  virtual std::optional<bool> WaitDone(double timeout) = 0;
};
using DeferredRetractSessionPtr = std::shared_ptr<DeferredRetractSession>;

// Prepares the deferred back-off of a homing move (printer, endstops, start position,
// target, retract distance, retract speed or 0): a session, or none. Set by the
// program's start-up code; empty means no move gets one. It may raise.
using PrepareDeferredRetractFn = std::function<DeferredRetractSessionPtr(
    configfile::Printer& printer, const std::vector<stepper::Endstop>& endstops, const std::vector<double>& start,
    const std::vector<double>& target, double retract, double retract_speed)>;
inline PrepareDeferredRetractFn PrepareDeferredRetract;

}  // namespace zelto::homing
