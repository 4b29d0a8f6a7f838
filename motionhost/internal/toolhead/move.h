// One planned tool-head motion. A move copies the tool head's limits when it is built,
// gets its junction limits when it is queued behind another move, and its trapezoid
// (start, cruise and end speed with the three phase durations) when a flush of the
// look-ahead queue releases it.
//
// All speeds in the planner are squared speeds (names ending in V2), in mm^2/s^2.
#pragma once

#include <algorithm>
#include <array>
#include <cstring>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "motionhost/internal/gcode/command.h"
#include "motionhost/internal/kinematics/kinematics.h"
#include "motionhost/internal/toolhead/extra_axis.h"

namespace zelto::toolhead {

// The limits a move copies from its tool head at creation.
struct PlannerLimits {
  double max_velocity = 0;
  double max_accel = 0;
  double junction_deviation = 0;
  double mcr_pseudo_accel = 0;
};

// What a move needs of the tool head that creates it. The tool head implements it; the
// planner's tests and benchmark use small stand-ins.
class MoveToolHead {
 public:
  virtual ~MoveToolHead() = default;
  // Kept by the tool head rather than made by each call: every move reads it as it is
  // built, and a copy written by the call and read back at once, in pieces other than
  // those it was written in, held up the building of each move.
  virtual const PlannerLimits& MoveLimits() const = 0;
  // The current extra axes; entry i drives coordinate i + 3.
  virtual const std::vector<ExtraAxisPtr>& MoveExtraAxes() const = 0;
  // The kinematics' type name, for the rejected-move log line.
  virtual std::string MoveKinematicsName() const = 0;
};

// The acceleration of an extruder-only move: effectively unlimited until the
// extruder's own check lowers it.
inline constexpr double kExtrudeOnlyAccel = 99999999.9;
inline constexpr double kNoJunctionLimitV2 = 999999999.9;

// The coordinates of a move: x, y, z and one per extra axis. A printer with an extruder
// and up to two more axes keeps them inline, so building, queuing and releasing a move
// allocates nothing and moving one is a copy of a few words; more axes go to the heap.
class MoveCoords {
 public:
  static constexpr std::size_t kInline = 6;

  MoveCoords() = default;
  MoveCoords(std::initializer_list<double> values) { assign(values.begin(), values.end()); }
  MoveCoords(const MoveCoords& other) { assign(other.begin(), other.end()); }
  MoveCoords(MoveCoords&& other) noexcept { Take(other); }
  MoveCoords& operator=(const MoveCoords& other) {
    if (this != &other) assign(other.begin(), other.end());
    return *this;
  }
  MoveCoords& operator=(MoveCoords&& other) noexcept {
    if (this != &other) Take(other);
    return *this;
  }
  ~MoveCoords() = default;

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  double* data() { return heap_ ? heap_.get() : inline_; }
  const double* data() const { return heap_ ? heap_.get() : inline_; }
  double* begin() { return data(); }
  double* end() { return data() + size_; }
  const double* begin() const { return data(); }
  const double* end() const { return data() + size_; }
  double& operator[](std::size_t i) { return data()[i]; }
  double operator[](std::size_t i) const { return data()[i]; }
  double back() const { return data()[size_ - 1]; }

  void resize(std::size_t n, double value = 0.0) {
    Reserve(n);
    for (std::size_t i = size_; i < n; ++i) data()[i] = value;
    size_ = n;
  }
  void push_back(double value) { resize(size_ + 1, value); }
  // n entries whose values the caller writes next, through data().
  void SetSizeUnset(std::size_t n) {
    Reserve(n);
    size_ = n;
  }
  template <typename It>
  void assign(It first, It last) {
    const auto n = static_cast<std::size_t>(std::distance(first, last));
    size_ = 0;
    Reserve(n);
    std::copy(first, last, data());
    size_ = n;
  }

 private:
  void Reserve(std::size_t n) {
    if (n <= capacity_) return;
    auto grown = std::make_unique<double[]>(n);
    std::copy(begin(), end(), grown.get());
    heap_ = std::move(grown);
    capacity_ = n;
  }
  void Take(MoveCoords& other) noexcept {
    size_ = other.size_;
    capacity_ = other.capacity_;
    heap_ = std::move(other.heap_);
    // The whole inline block: a fixed-size copy is cheaper than counting entries.
    if (!heap_) std::memcpy(inline_, other.inline_, sizeof inline_);
    other.size_ = 0;
    other.capacity_ = kInline;
  }

  // Only the first size_ entries are set: a move is built often, and clearing what is
  // not used would cost more than the rest of building it.
  double inline_[kInline];
  std::unique_ptr<double[]> heap_;
  std::size_t size_ = 0;
  std::size_t capacity_ = kInline;
};

// The kinematics see a move through kinematics::Move.
class Move final : public kinematics::Move {
 public:
  using TimingCallback = std::function<void(double print_time)>;

  // Provided, so that a value-initialized move (the look-ahead queue builds each one in
  // place with emplace_back) gets only its members' initializers: an implicit
  // constructor would have the whole move cleared first, the coordinates' unused room
  // included, which was most of the time spent adding a move to the queue.
  Move() {}

  // The tool head that created the move; never null for a move built by NewMove.
  MoveToolHead* Toolhead = nullptr;
  // x, y, z, then one coordinate per extra axis; at least three entries.
  MoveCoords StartPosV;
  // For an extruder-only move x, y, z equal the start's.
  MoveCoords EndPosV;
  double Accel = 0;
  double JunctionDeviation = 0;
  // Called with the print time at which the move ends, when it is scheduled.
  std::vector<TimingCallback> TimingCallbacks;
  bool IsKinematicMove = true;
  MoveCoords AxesDV;
  double MoveDV = 0;
  MoveCoords AxesRV;
  double MinMoveT = 0;
  double MaxStartV2 = 0;
  double MaxCruiseV2 = 0;
  double DeltaV2 = 0;
  double NextJunctionV2 = kNoJunctionLimitV2;
  double MaxMcrStartV2 = 0;
  double McrDeltaV2 = 0;
  double StartV = 0, CruiseV = 0, EndV = 0;
  double AccelT = 0, CruiseT = 0, DecelT = 0;

  // Lowers the cruise speed to speed and the acceleration to accel (never raises).
  void LimitSpeed(double speed, double accel) override;
  void LimitNextJunctionSpeed(double speed);
  // Sets MaxStartV2 and MaxMcrStartV2 from the previous move.
  void CalcJunction(const Move& prev);
  // The trapezoid of this move from squared start, cruise and end speeds.
  struct Trapezoid {
    double start_v, cruise_v, end_v;
    double accel_t, cruise_t, decel_t;
    double Time() const { return accel_t + cruise_t + decel_t; }
  };
  Trapezoid CalcTrapezoid(double startV2, double cruiseV2, double endV2) const;
  // Fixes the trapezoid from squared start, cruise and end speeds.
  void SetJunction(double startV2, double cruiseV2, double endV2);

  // The kinematics' view of the move. Inline: the kinematics' limit checks read both of
  // every move.
  gcode::Coord EndPos() const override {
    return {CoordAt(EndPosV, 0), CoordAt(EndPosV, 1), CoordAt(EndPosV, 2), CoordAt(EndPosV, 3)};
  }
  std::array<double, 4> AxesD() const override {
    return {CoordAt(AxesDV, 0), CoordAt(AxesDV, 1), CoordAt(AxesDV, 2), CoordAt(AxesDV, 3)};
  }
  double MoveD() const override { return MoveDV; }
  // The command error that rejects the move: msg (or "Move out of range") followed by
  // the end position.
  common::Error MoveError(std::optional<std::string_view> msg = std::nullopt) const override;
  // Logs the rejection and returns the command error "<msg>: x y z [e]".
  common::Error Error(std::string_view msg) const;

  // Total duration of the planned trapezoid.
  double MoveTime() const { return AccelT + CruiseT + DecelT; }

 private:
  // Coordinate i of a list, 0 beyond its end.
  static double CoordAt(const MoveCoords& v, std::size_t i) { return i < v.size() ? v[i] : 0.0; }
};

// Builds a move from start to end at the requested speed. The end must have at least as
// many coordinates as the start; a shorter end is completed with the start's
// coordinates (no motion on those), and lists shorter than x, y, z are completed with 0.
Move NewMove(MoveToolHead* toolhead, const std::vector<double>& start, const std::vector<double>& end, double speed);
// The same into a freshly constructed move, where it is to stay.
void BuildMove(Move& m, MoveToolHead* toolhead, const std::vector<double>& start, const std::vector<double>& end,
               double speed);

}  // namespace zelto::toolhead
