// The board's deferred probe engine as the tap session sees it: a firmware object that
// runs a whole tap sequence on its own (Z lift, Z descend stopped by the analog
// trigger, the travel moves to the next point, an expiry window for the descend), fed
// one transition ahead by the host, which only collects what it reports.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "motionhost/internal/extras/deferred_probe/moves.h"
#include "motionhost/internal/stepper/stepper.h"

namespace zelto::deferred_probe {

// Most Z steppers one engine drives (Z slots 0..3) and most travel steppers in one
// transition (extra slots 0..3).
inline constexpr int MaxZ = 4;
inline constexpr int MaxExtra = 4;

// Why a descend stopped, as the board reports it.
inline constexpr int ReasonEndstopHit = 1;  // the analog trigger fired: a real contact
inline constexpr int ReasonHostRequest = 2;
inline constexpr int ReasonPastEndTime = 3;
inline constexpr int ReasonCommsTimeout = 4;
inline constexpr int DPReasonExpire = 100;       // the expiry window passed without contact
inline constexpr int DPReasonNextMissing = 101;  // no next transition was committed
inline constexpr int DPReasonIncomplete = 102;   // the next transition was incomplete

// The run cannot go on in this situation: a caller may fall back to host-paced probing.
inline constexpr common::ErrorKind kAbort{"DeferredProbeAbort"};
// A probe point outside the axis limits; a kind of abort (see IsAbort).
inline constexpr common::ErrorKind kRangeError{"DeferredProbeRangeError"};
// The user cancelled the run; a kind of failure (see IsError).
inline constexpr common::ErrorKind kCancelled{"DeferredProbeCancelled"};
// (kError, a failed run reported as a command error, is declared in moves.h.)

// One tare outcome; no counts in the report of a failed attempt that is retried.
struct TareReport {
  std::optional<std::int64_t> Counts;
  std::int64_t Spread = 0;
  int Tries = 0;
};

// One report of the engine.
struct Event {
  std::string Kind;  // "contact", "pre_trigger", "error" or "done"
  // For "contact" why the descend stopped (ReasonEndstopHit for a real contact); for
  // "error" the board's error reason; otherwise 0.
  int Reason = 0;
  // For "contact": the step position of every Z slot at the contact.
  std::map<int, std::int64_t> Positions;
  std::uint32_t Clock = 0;  // low 32 bits of the board clock; 0 for "done"
  int Repeat = 0;           // non-zero: the board taps the same point again
  // For "contact": the tare that preceded this descend, when one was reported.
  std::shared_ptr<const TareReport> Tare;
};

// The steppers deferred moves drive.
using Stepper = std::shared_ptr<stepper::MCUStepper>;

// What the tap session needs of the board's engine.
class Engine {
 public:
  virtual ~Engine() = default;
  virtual bool Available() const = 0;
  virtual void Cancel() = 0;
  virtual std::vector<TareReport> GetTareReports() const = 0;
  virtual void NextBegin(bool final, bool repeatable) = 0;
  virtual void NextCommit() = 0;
  virtual void NextDiscard() = 0;
  virtual void NextExpire(std::uint64_t ticks) = 0;
  virtual common::Status NextExtra(int extra_index, const Stepper& st, int dir_pin, const std::vector<Move>& moves) = 0;
  virtual common::Status NextZDescend(int index, int dir_pin, const std::vector<Move>& moves) = 0;
  virtual common::Status NextZTravel(int index, int dir_pin, const std::vector<Move>& moves) = 0;
  // The fields of the board's state answer; none (and no error) on an engine that is
  // not available.
  virtual common::Result<std::map<std::string, std::int64_t>> Query() = 0;
  virtual std::string Reason() const = 0;
  virtual void SetRepeat(int taps_per_point, int tolerance_steps, int max_repeats) = 0;
  virtual void SetTare(int sample_count, double settle, int spread_limit, int retries) = 0;
  virtual void Start() = 0;
  // The next report, or none when `timeout` seconds pass (or `abort_check` says so,
  // asked every `slice` seconds).
  virtual common::Result<std::optional<Event>> WaitEvent(double timeout, const std::function<bool()>& abort_check,
                                                         double slice) = 0;
  virtual std::vector<Stepper> ZSteppers() const = 0;
};

// The engine can be told not to report the end of the last transition.
class DoneSuppressor {
 public:
  virtual ~DoneSuppressor() = default;
  virtual void SetSuppressDone(bool enabled) = 0;
};

}  // namespace zelto::deferred_probe
