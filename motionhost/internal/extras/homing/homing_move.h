// One homing or probing move: the tool head drives toward a target while endstops are
// armed on their microcontrollers, the motion stops as soon as one triggers, and the
// real position is worked out afterwards from the steppers' step counters. A probing
// move may end with a deferred retract, a back-off that the microcontroller runs on its
// own the instant the probe triggers.
//
// Everything runs on the reactor; the drip move and the endstop waits suspend the
// calling callback while the reactor goes on.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/error.h"
#include "motionhost/internal/configfile/printer_interface.h"
#include "motionhost/internal/extras/homing/interfaces.h"
#include "motionhost/internal/mcu/endstop.h"
#include "motionhost/internal/reactor/reactor.h"
#include "motionhost/internal/stepper/rail.h"

namespace zelto::homing {

// Sampling of each endstop check: 4 samples, 15 us apart.
inline constexpr double kHomingSampleTime = 0.000015;
inline constexpr int kHomingSampleCount = 4;
// Rest time of a move without steps, and the dwell before the move is queued.
inline constexpr double kHomingStartDelay = 0.001;

struct HomingMoveOptions {
  // A probing move: the final position comes from the step counts at the trigger.
  bool ProbePos = false;
  // The endstop state that ends the move.
  bool Triggered = true;
  // A move that reaches its target without a trigger is an error.
  bool CheckTriggered = true;
  // The deferred retract distance (forced to 0 unless ProbePos).
  double Retract = 0;
  std::optional<double> RetractSpeed;
};

struct StepperPosition {
  HomingStepperPtr Stepper;
  std::string EndstopName;
  std::string StepperName;
  std::int64_t StartPos = 0;
  double StartCmdPos = 0;
  std::optional<std::int64_t> HaltPos;
  std::optional<std::int64_t> TrigPos;

  void NoteHomeEnd(double trigger_time);
  // Logs a warning when the stepper's position no longer matches its start.
  void VerifyNoProbeSkew() const;
};

struct HomingEndstop {
  mcu::EndstopPtr endstop;
  std::string name;
};

// The trigger completions of one move; done as soon as any one is.
class MultiCompletion final : public reactor::DripCompletion {
 public:
  explicit MultiCompletion(std::vector<reactor::CompletionPtr> completions) : completions_(std::move(completions)) {}
  bool Test() const override;
  value::Value Wait(double waketime = reactor::kNever, value::Value timeout = {}) override;

 private:
  std::vector<reactor::CompletionPtr> completions_;
};

class HomingMove : public mcu::HomingMoveEndstops, public std::enable_shared_from_this<HomingMove> {
 public:
  // Without a tool head the printer's "toolhead" is used. Endstops that are not
  // endstop objects, or that have no steppers, are left out.
  static common::Result<std::shared_ptr<HomingMove>> New(configfile::Printer& printer,
                                                         const std::vector<stepper::Endstop>& endstops,
                                                         HomingToolHeadPtr toolhead = nullptr);

  // Moves toward `target`; the trigger position, or the first error of the move.
  common::Result<std::vector<double>> Run(const std::vector<double>& target, double speed,
                                          HomingMoveOptions options = {});

  // The first endstop one of whose steppers (only the named ones when given) did not
  // move between set-up and trigger; never any when commands come from a file.
  std::optional<std::string> CheckNoMovement(const std::optional<std::vector<std::string>>& names = std::nullopt) const;
  std::vector<mcu::EndstopPtr> GetMcuEndstops() const override;
  std::vector<stepper::Endstop> GetEndstopPairs() const;
  const std::vector<StepperPosition>& StepperPositions() const { return stepper_positions_; }
  // The deferred retract the last move performed; 0 when none ran.
  double RetractDistance() const { return retract_distance_; }
  const HomingToolHeadPtr& Toolhead() const { return toolhead_; }

 private:
  HomingMove() = default;
  double CalcEndstopRate(const mcu::EndstopPtr& endstop, const std::vector<double>& target, double speed);
  std::vector<double> CalcToolheadPos(const std::map<std::string, double>& kin_spos,
                                      const std::map<std::string, std::int64_t>& offsets);
  DeferredRetractSessionPtr PrepareRetract(const std::vector<double>& start, const std::vector<double>& target,
                                           const HomingMoveOptions& options);

  configfile::Printer* printer_ = nullptr;
  HomingToolHeadPtr toolhead_;
  std::vector<HomingEndstop> endstops_;
  std::vector<stepper::Endstop> endstop_pairs_;
  std::vector<StepperPosition> stepper_positions_;
  double retract_distance_ = 0;
};

// Sends the event to every handler; the first handler error, if any.
common::Status SendHomingEvent(configfile::Printer& printer, const std::string& event,
                               std::span<const value::Value> args);

}  // namespace zelto::homing
