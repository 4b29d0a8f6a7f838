// One whole probing pass run by the board's deferred probe engine: a list of probe
// points, each tapped one or more times, without the host pacing a single tap. Before
// the first tap the session plans as step lists everything the probe does between two
// contacts (the Z retract, the XY travel, the Z descend) and hands these transitions to
// the engine one ahead; the host only collects contacts, turns them into probe results
// and loads the next-but-one transition.
//
// The probe kind supplies a Context (the load-cell probe does). Everything runs on the
// reactor inside the G-code command that started the run; the engine waits suspend the
// command in 0.25 s slices, in which RequestCancel may be called from another callback.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/error.h"
#include "motionhost/internal/extras/deferred_probe/engine.h"
#include "motionhost/internal/extras/deferred_probe/errors.h"
#include "motionhost/internal/extras/deferred_probe/moves.h"
#include "motionhost/internal/extras/manual_probe/manual_probe.h"
#include "motionhost/internal/extras/probe/probe.h"
#include "motionhost/internal/gcode/command.h"
#include "motionhost/internal/mcu/mcu.h"
#include "motionhost/internal/printer/printer.h"

namespace zelto::toolhead {
class ToolHead;
}

namespace zelto::deferred_probe {

// What callers read of a probe kind's context before they start a session (the bed
// mesh checks the taps against the probe parameters).
class ProbeParamsSource {
 public:
  virtual ~ProbeParamsSource() = default;
  virtual common::Result<probe::ProbeParams> GetProbeParams(gcode::GCodeCommand& gcmd) = 0;
};
using ProbeParamsSourcePtr = std::shared_ptr<ProbeParamsSource>;

// What a probe kind offers the session.
class Context : public ProbeParamsSource {
 public:
  // Called once after the tap loop, whether it succeeded or not.
  virtual common::Status EndSession() = 0;
  // The probe's X, Y and Z offsets from the tool head's reference point.
  virtual std::array<double, 3> GetOffsets(gcode::GCodeCommand* gcmd) = 0;
  virtual double GetSamplesPerSecond() = 0;
  // Samples one board tare averages; below 1 refuses deferred probing.
  virtual common::Result<int> GetTareSamples(gcode::GCodeCommand& gcmd) = 0;
  // The board that runs the engine; its clock turns seconds into ticks.
  virtual mcu::MCU* Mcu() = 0;
  virtual std::shared_ptr<Engine> McuProbe() = 0;
  // Called once the tool head stands over the first tap, before the engine starts.
  virtual common::Status StartSession(gcode::GCodeCommand& gcmd) = 0;
  // A tare of the sensor asked by the host, after a descend that triggered early.
  virtual common::Status Tare(gcode::GCodeCommand& gcmd) = 0;
  // The steppers that move the head in X and Y; never a Z stepper.
  virtual std::vector<Stepper> TravelSteppers() = 0;
};
using ContextPtr = std::shared_ptr<Context>;

// A probe object that can probe deferred offers its context (a Context) through this,
// and why it cannot through UnavailableReasoner.
class ContextProvider {
 public:
  virtual ~ContextProvider() = default;
  // None when deferred probing is unavailable.
  virtual ProbeParamsSourcePtr GetDeferredProbeContext() = 0;
};
class UnavailableReasoner {
 public:
  virtual ~UnavailableReasoner() = default;
  // Empty when deferred probing can be used.
  virtual std::string DeferredUnavailableReason() = 0;
};

// The board's tare gate.
struct TarePolicy {
  double Settle = 0.2;  // seconds the sensor settles before the tare window
  int SpreadLimit = 0;  // largest spread of the tare window, in counts (0: no limit)
  int Retries = 3;      // tare attempts after the first
};

// A Context that also offers this replaces the session's default tare gate.
class TarePolicyProvider {
 public:
  virtual ~TarePolicyProvider() = default;
  virtual TarePolicy GetTarePolicy() = 0;
};

// A Context that also offers this names the board's error reasons of its trigger (the
// error reason and the trigger's codes above it); none for every other code.
class ReasonNamer {
 public:
  virtual ~ReasonNamer() = default;
  virtual std::optional<std::string> NameReason(int code) = 0;
};

// Probe points (X, Y) in bed coordinates; the results of each point, in tap order.
using Path = std::vector<std::pair<double, double>>;
using PointResults = std::vector<std::vector<manual_probe::ProbeResult>>;

// Most extra taps the board may add at one point.
inline constexpr int kMaxPointRepeats = 4;
// The largest expiry window in ticks the board's timer takes.
inline constexpr std::uint64_t MaxTimerTicks = 2147483647;

class DeferredTapSession {
 public:
  struct Tap {
    double x = 0, y = 0;
    bool operator==(const Tap&) const = default;
  };

  // Fails when "toolhead" is missing or not the tool head.
  static common::Result<std::shared_ptr<DeferredTapSession>> New(printer::Printer& printer, ContextPtr ctx,
                                                                 gcode::GCodeCommand& gcmd, double horizontal_move_z,
                                                                 double travel_speed, double retract_dist);

  // Taps every point of `path` in order. Abort and RangeError arise before the first
  // move; after the loop started every way out rebuilds the tool head position.
  common::Result<PointResults> Run(const Path& path);
  // Stops a running Run within one wait slice with "calibration cancelled".
  void RequestCancel() { cancel_requested_ = true; }
  bool CancelRequested() const { return cancel_requested_; }

  // ---- what tests and log lines need to see ----
  int TapCount() const { return count_; }
  double Retract() const { return retract_; }
  int TapsPerPoint() const { return taps_per_point_; }
  int RepeatMax() const { return repeat_max_; }
  // The planned descend length of tap k (extra length included).
  double DescendLen(int k) const;
  // Wait times in seconds, each clamped to 3..30.
  double Timeout(int i) const;
  double RetryTimeout(int i, int attempt) const;
  double DoneTimeout() const;
  static double ClampTimeout(double t);
  static std::string ReasonName(int code);
  // The context's name for a trigger error, else ReasonName.
  std::string DescribeReason(int code) const;
  // The latest `Samples` taps of each point, those the board compared last, lie within
  // the samples tolerance; a point whose repeats ran out without agreeing fails as a
  // host-paced probe does.
  common::Status CheckPointSpread(const PointResults& results) const;
  // The repeat tolerance in Z steps (0 without steps or tolerance).
  int RepeatSteps() const;
  // The largest step distance of the Z steppers (0 without any).
  double LargestZStep() const;

 private:
  struct ZEntry {
    int index = 0;
    int dir_pin = 0;
    std::vector<Move> moves;
  };
  struct ExtraEntry {
    int index = 0;
    Stepper stepper;
    int dir_pin = 0;
    std::vector<Move> moves;
  };
  struct Transition {
    bool final = false;
    std::vector<ZEntry> z_travel;
    std::vector<ZEntry> z_descend;
    std::vector<ExtraEntry> extras;
    std::uint64_t expire = 0;
    bool repeatable = false;
  };
  struct MovesKey {
    std::string name;
    std::array<double, 3> start{}, end{};
    double speed = 0, accel = 0;
    auto operator<=>(const MovesKey&) const = default;
  };
  struct GeneratedMoves {
    std::optional<int> dir_pin;
    std::shared_ptr<const std::vector<Move>> moves;
  };

  DeferredTapSession() = default;

  // Run's steps.
  common::Status Prepare(const Path& path);
  common::Status CheckTapsInRange() const;
  common::Status CheckFirstExpire() const;
  common::Status PositionStart();
  common::Result<PointResults> RunSession();
  common::Result<PointResults> RunLoop();
  common::Result<std::optional<Event>> WaitFor(double timeout);
  common::Status CheckTapEvent(int i, const std::optional<Event>& ev) const;
  // The board takes its last tare window even when it stayed wider than the spread
  // limit; a descend after such a tare compares a noisy force with the trigger and is
  // refused, naming the noise.
  common::Status CheckTare(int i, const TareReport* report) const;
  void LogTap(int i, const Event& ev, double z, int point_taps) const;
  common::Status EnsureNext();

  // Transitions and their caches.
  double RetractFor(int a, int b) const;
  std::uint64_t ExpireTicks(double length) const;
  common::Result<const Transition*> GetTransition(int k);
  common::Result<Transition> BuildTransition(int k, bool final, std::optional<double> descend_len);
  common::Status PrepareRetry(int k);
  common::Status PrepareStartMoves();
  common::Status CheckLongestTravel();
  common::Result<GeneratedMoves> GenMoves(const Stepper& st, const std::array<double, 3>& start,
                                          const std::array<double, 3>& end, double speed);
  // One entry per Z stepper for a move of `dz`; `failure` is the error's format for a
  // stepper that gets no moves.
  common::Result<std::vector<ZEntry>> ZMoves(double dz, double speed, const char* failure);
  common::Result<std::vector<ZEntry>> RetractMoves(double r);
  common::Result<std::vector<ZEntry>> DescendMoves(double length);
  common::Result<std::vector<ExtraEntry>> TravelMoves(const Tap& from, const Tap& to, double r);
  common::Status SendTransition(int k, std::optional<int> attempt);

  // Recovery and position sync.
  common::Result<std::optional<Event>> Recover(int i);
  void Cleanup();
  void CancelObj();
  std::vector<Stepper> AllSteppers() const;
  void ResetSteppers();
  common::Status ResetToolhead(const Tap& tap);
  common::Status Resync(const Tap& tap);
  common::Result<msgproto::Params> SendPositionQuery(const Stepper& st);
  static std::int64_t PositionOf(const Stepper& st, const msgproto::Params& answer);
  common::Result<std::int64_t> ReadMcuPosition(const Stepper& st);
  std::optional<std::vector<double>> ReadRailPosition();
  common::Result<double> SampleZ(const std::map<int, std::int64_t>& positions) const;
  common::Status WaitDone();
  common::Status ManualMoveXY(const Tap& tap, double speed);
  common::Status ManualMoveZ(double z, double speed);
  double CurrentZ() const;
  double TareTime() const;

  printer::Printer* printer_ = nullptr;
  ContextPtr ctx_;
  gcode::GCodeCommand* gcmd_ = nullptr;
  std::shared_ptr<toolhead::ToolHead> toolhead_;
  reactor::Reactor* reactor_ = nullptr;
  mcu::MCU* mcu_ = nullptr;
  double hmz_ = 0;
  double travel_speed_ = 0;
  double retract_dist_ = 0;
  std::shared_ptr<Engine> obj_;
  std::vector<Tap> taps_;
  int count_ = 0;
  int point_count_ = 1;
  int load_index_ = 0;
  bool next_loaded_ = false;
  std::vector<Stepper> z_steppers_;
  std::vector<Stepper> travel_steppers_;
  std::array<double, 3> offsets_{};
  double probe_speed_ = 0, lift_speed_ = 0;
  double accel_ = 0;
  double sample_retract_ = 0;
  double retract_ = 0;
  int tare_samples_ = 0;
  double sps_ = 0;
  double tare_settle_ = 0.2;
  int tare_spread_limit_ = 0;
  int tare_retries_ = 3;
  int taps_per_point_ = 1;
  double repeat_tolerance_ = 0;
  int repeat_max_ = 0;
  bool cancel_requested_ = false;
  bool recovered_ = false;
  std::map<int, double> descend_extra_;
  std::map<MovesKey, GeneratedMoves> moves_cache_;
  std::map<int, Transition> transitions_;
  std::map<std::pair<int, int>, Transition> retry_cache_;
  Tap cur_tap_;
  bool has_cur_tap_ = false;
  std::map<int, std::shared_ptr<serialhdl::CommandQueryWrapper>> position_qs_;
};
using DeferredTapSessionPtr = std::shared_ptr<DeferredTapSession>;

// The session of a probing pass (see DeferredTapSession::New).
common::Result<DeferredTapSessionPtr> NewDeferredTapSession(printer::Printer& printer, ContextPtr ctx,
                                                            gcode::GCodeCommand& gcmd, double horizontal_move_z,
                                                            double travel_speed, double retract_dist);

}  // namespace zelto::deferred_probe
