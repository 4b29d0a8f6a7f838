/*
 * Turns commanded positions into timed motion. Move builds each move in the look-ahead queue, has
 * the kinematics and extra axes check it, and ProcessLookahead later gives the released moves
 * consecutive start times, sending x-y-z motion to trapq_ and the rest to the extra axes.
 * print_time_ is the end of what has been scheduled and ties the parts together.
 * special_queuing_state_ is empty while moves flow and otherwise says that the queue has to fill
 * again, while need_check_pause_ decides which moves stop to compare the buffer with the machine's
 * clock. Code that changes positions or axes flushes first, because queued moves refer to both.
 */
#include "motionhost/internal/toolhead/toolhead.h"

#include <algorithm>
#include <cmath>
#include <exception>

#include "common/format.h"
#include "motionhost/internal/errors/errors.h"
#include "motionhost/internal/logging/logging.h"
#include "motionhost/internal/stepper/typename.h"

namespace zelto::toolhead {

namespace {

// The kinematics' view of the tool head. The tool head owns the model, which keeps this
// view, so the view holds the tool head by plain pointer.
class KinToolHead final : public configfile::PrinterObject, public kinematics::ToolHead {
 public:
  explicit KinToolHead(toolhead::ToolHead* th) : th_(th) {}
  void FlushStepGeneration() override { th_->FlushStepGeneration(); }
  std::shared_ptr<kinematics::Kinematics> GetKinematics() override { return th_->GetKinematics(); }
  std::pair<double, double> GetMaxVelocity() override { return th_->GetMaxVelocity(); }
  // Positions past the fourth coordinate are left out, and a missing coordinate reads as 0.
  gcode::Coord GetPosition() override {
    const auto p = th_->GetPosition();
    auto at = [&](std::size_t i) { return i < p.size() ? p[i] : 0.0; };
    return gcode::Coord{at(0), at(1), at(2), at(3)};
  }
  chelper::Trapq GetTrapq() override { return th_->GetTrapq(); }
  // The kinematics' interface returns nothing here, so a failed status has to leave as a raised
  // error or the caller would take the move as done.
  void ManualMove(const gcode::Coord& pos, double speed) override {
    auto st = th_->ManualMove({pos.x, pos.y, pos.z, pos.e}, speed);
    if (!st) common::Raise(st.error());
  }
  void SetPosition(const gcode::Coord& pos, std::string_view homing_axes) override {
    th_->SetPosition({pos.x, pos.y, pos.z, pos.e}, homing_axes);
  }

 private:
  toolhead::ToolHead* th_;
};

// A missing key and a value of another type both count as false.
bool IsTrue(const value::Map& args, std::string_view key) {
  const value::Value* v = args.Find(key);
  return v != nullptr && v->IsBool() && v->AsBool();
}

double At(const std::vector<double>& v, std::size_t i) { return i < v.size() ? v[i] : 0.0; }

// The empty result of an event handler, built in place: moving a fresh null value
// into the result makes GCC 12 warn (wrongly) about an uninitialised variant.
common::Result<value::Value> HandlerDone() { return common::Result<value::Value>(std::in_place); }

}  // namespace

// The order of the steps matters: the limits must be read before UpdateJunctionLimits divides by
// them, and trapq_ must exist before the kinematics load, because their view of the tool head
// hands it out.
common::Result<std::shared_ptr<ToolHead>> ToolHead::New(const configfile::ConfigWrapper& config) {
  std::shared_ptr<ToolHead> th(new ToolHead());
  configfile::Printer* printer = config.GetPrinter();
  th->printer_ = printer;
  auto mcu_obj = TRY(printer->LookupObject("mcu"));
  th->mcu_obj_ = mcu_obj;
  th->mcu_ = motion_queuing::RealMcuResolver()(*mcu_obj);
  if (!th->mcu_) {
    return common::Fail(
        errors::NewConfigError("Internal error: mcu object has wrong type: %s", stepper::GoTypeName(mcu_obj.get())));
  }
  th->reactor_ = printer->GetReactor();
  th->is_time_calculator_ = IsTrue(printer->GetStartArgs(), "time_calculator");

  th->lookahead_.SetFlushTime(kIdleJunctionFlush);
  th->special_queuing_state_ = std::string(kStateNeedPrime);

  th->limits_.max_velocity = TRY(config.GetFloat("max_velocity", configfile::Above(0.0)));
  th->limits_.max_accel = TRY(config.GetFloat("max_accel", configfile::Above(0.0)));
  th->min_cruise_ratio_ = TRY(config.GetFloat("minimum_cruise_ratio", configfile::Default(0.5),
                                              configfile::Min(0.0), configfile::Below(1.0)));
  th->square_corner_velocity_ =
      TRY(config.GetFloat("square_corner_velocity", configfile::Default(5.0), configfile::Min(0.0)));
  th->UpdateJunctionLimits();
  // With file output there is no machine to wait for, so the waiting loops below end instead of
  // pausing.
  th->can_pause_ = !th->mcu_->IsFileOutput();

  auto mq_obj = TRY(printer->LoadObject(config, "motion_queuing"));
  th->motion_queuing_ = std::dynamic_pointer_cast<motion_queuing::MotionQueuing>(mq_obj);
  if (!th->motion_queuing_) {
    return common::Fail(
        errors::NewConfigError("motion_queuing object has wrong type: %s", stepper::GoTypeName(mq_obj.get())));
  }
  // The callbacks registered below hold the tool head weakly. A strong pointer in them would keep
  // it alive for as long as they stay registered.
  std::weak_ptr<ToolHead> weak = th;
  th->motion_queuing_->RegisterFlushFunc(
      [weak](double flush_time, double step_gen_time) {
        if (auto self = weak.lock()) self->HandleStepFlush(flush_time, step_gen_time);
      },
      true);
  th->trapq_ = th->motion_queuing_->AllocateTrapq();
  th->trapq_append_ = th->motion_queuing_->LookupTrapqAppend();

  if (!NewDummyExtruder) return common::Fail(errors::NewConfigError("extruder module is not available"));
  // Entry 0 is coordinate 3. The dummy holds that place until SetExtruder puts another axis there.
  th->extra_axes_ = {NewDummyExtruder(printer)};
  th->RebuildExtraAxesStatus();

  if (!LoadKinematics) return common::Fail(errors::NewConfigError("kinematics module is not available"));
  th->kin_ = TRY(LoadKinematics(config, std::make_shared<KinToolHead>(th.get())));
  // A second view of the object kin_ owns, null when the kinematics do not split moves. It is
  // valid only as long as kin_ keeps that object.
  th->splitter_ = dynamic_cast<kinematics::MoveSplitter*>(th->kin_.get());

  printer->RegisterEventHandler("zelto:shutdown",
                                [weak](std::span<const value::Value>) -> common::Result<value::Value> {
                                  if (auto self = weak.lock()) self->HandleShutdown();
                                  return HandlerDone();
                                });
  return th;
}

ToolHead::~ToolHead() {
  // The timer's callback captures this as a plain pointer, so it must not outlive the tool head.
  if (priming_timer_ && reactor_ != nullptr) reactor_->UnregisterTimer(priming_timer_);
}

// Must run after a change to max_accel, the corner speed or the cruise ratio. With a corner speed
// of 5 and an acceleration of 3000 the deviation is 25 * 0.41421 / 3000 = 0.00345. At a right
// angle Move::CalcJunction multiplies this by 3000 and 2.41421 and gets 25 back, the square of 5,
// so the corner speed does not depend on the acceleration. A ratio of 0.5 gives a pseudo
// acceleration of 1500.
void ToolHead::UpdateJunctionLimits() {
  limits_.junction_deviation = square_corner_velocity_ * square_corner_velocity_ * kSqrt2Minus1 / limits_.max_accel;
  limits_.mcr_pseudo_accel = (1.0 - min_cruise_ratio_) * limits_.max_accel;
}

// Maps names to coordinate numbers and must follow each change to extra_axes_. A nameless axis is
// left out but still takes its number: axes named "a", "" and "b" give a = 3 and b = 5. Of two
// axes with the same name the later one wins.
void ToolHead::RebuildExtraAxesStatus() {
  extra_axes_status_.clear();
  for (std::size_t i = 0; i < extra_axes_.size(); ++i) {
    const std::string name = extra_axes_[i]->GetName();
    if (!name.empty()) extra_axes_status_[name] = static_cast<int>(i + 3);
  }
}

// Clearing can_pause_ lets the loops in CheckPause, WaitMoves and WaitMovesFast end at their next
// test. Moves still in the queue are dropped without being scheduled.
void ToolHead::HandleShutdown() {
  can_pause_ = false;
  lookahead_.Reset();
}

double ToolHead::EstimatedPrintTime(double eventtime) const { return mcu_->EstimatedPrintTime(eventtime); }

std::string ToolHead::MoveKinematicsName() const { return stepper::GoTypeName(kin_.get()); }

// Print time bookkeeping.

void ToolHead::CalcPrintTime() {
  // The time calculator takes the reactor's clock itself as print time, so no estimate from the
  // mcu is needed.
  if (is_time_calculator_) {
    print_time_ = std::max(print_time_, reactor_->Monotonic());
    return;
  }
  const double curtime = reactor_->Monotonic();
  const double est = EstimatedPrintTime(curtime);
  // New motion must start far enough ahead of the machine, and not before the time from which step
  // generation can restart. The later of the two bounds counts.
  const double min_print_time = std::max(est + kBufferTimeStart, motion_queuing_->CalcStepGenRestart(est));
  // Print time only moves forward here. If it is already past the bound, nothing changes and no
  // event is sent.
  if (min_print_time > print_time_) {
    print_time_ = min_print_time;
    const value::Value args[] = {curtime, est, print_time_};
    // A name too long for a string's inline storage, made once.
    static const std::string kSyncPrintTime = "toolhead:sync_print_time";
    printer_->SendEvent(kSyncPrintTime, args);
  }
}

void ToolHead::ProcessLookahead(bool lazy) {
  // The released moves are read where the queue keeps them; a timing callback that
  // queues and flushes moves of its own leaves them in place.
  const ReleasedMoves moves = lookahead_.FlushInPlace(lazy);
  // With nothing released the queuing state stays as it is, so priming goes on until a flush
  // yields moves.
  if (moves.empty()) return;
  LeavePriming();
  // Read after LeavePriming, which may have pushed print_time_ forward; an earlier reading could
  // place the first move in the past.
  double next_move_time = print_time_;
  if (is_time_calculator_) {
    // Only the durations count here: no steps are generated.
    for (auto& m : moves) {
      next_move_time += m.MoveTime();
      for (auto& cb : m.TimingCallbacks) cb(next_move_time);
    }
    // A timing callback may have flushed moves of its own and advanced print_time_, which must not
    // go back.
    print_time_ = std::max(print_time_, next_move_time);
    return;
  }
  // Scheduling must not yield: the queues would be seen half-filled.
  reactor::PreventPause no_pause = reactor_->AssertNoPause();
  for (auto& m : moves) {
    // Extruder-only moves leave x, y and z alone and so stay out of trapq_; their time still
    // counts in next_move_time below.
    if (m.IsKinematicMove) {
      trapq_append_(trapq_, next_move_time, m.AccelT, m.CruiseT, m.DecelT, m.StartPosV[0], m.StartPosV[1],
                    m.StartPosV[2], m.AxesRV[0], m.AxesRV[1], m.AxesRV[2], m.StartV, m.CruiseV, m.Accel);
    }
    for (std::size_t i = 0; i < extra_axes_.size(); ++i) {
      const std::size_t idx = i + 3;
      // An axis takes part only if the move has a coordinate for it and that coordinate changes.
      if (idx < m.AxesDV.size() && m.AxesDV[idx] != 0) {
        extra_axes_[i]->ProcessMove(next_move_time, m, static_cast<int>(idx));
      }
    }
    next_move_time += m.MoveTime();
    for (auto& cb : m.TimingCallbacks) cb(next_move_time);
  }
  print_time_ = std::max(print_time_, next_move_time);
  motion_queuing_->NoteMcuMovequeueActivity(next_move_time, true);
}

// Switches to normal flow when the first moves are released after a stop. The threshold of -1
// makes the next queued move run CheckPause, and CalcPrintTime brings a print time that has fallen
// behind up to the machine.
void ToolHead::LeavePriming() {
  if (special_queuing_state_.empty()) return;
  special_queuing_state_.clear();
  need_check_pause_ = -1;
  CalcPrintTime();
}

// Releases everything, so the last move is planned to a stop, and returns to the state in which
// the queue must fill anew.
void ToolHead::FlushLookahead(bool is_runout) {
  const double prev_print_time = print_time_;
  ProcessLookahead(false);
  // Set after ProcessLookahead, which clears the state when it releases moves.
  special_queuing_state_ = std::string(kStateNeedPrime);
  need_check_pause_ = -1;
  lookahead_.SetFlushTime(kIdleJunctionFlush);
  check_stall_time_ = 0;
  // Remembers when the machine will come to rest, but only if input ran dry and this flush
  // scheduled something. CheckPrimingState compares new moves with this time to count stalls.
  if (is_runout && print_time_ != prev_print_time) check_stall_time_ = print_time_;
}

void ToolHead::HandleStepFlush(double, double step_gen_time) {
  // While the state is not empty the moves in the queue are still being collected, and a flush
  // here would cut that short. In normal flow, with a print time of 10 and a delay of 0.05, the
  // flush below comes once steps reach 9.949.
  if (is_time_calculator_ || !special_queuing_state_.empty()) return;
  // The steppers have caught up with everything scheduled: input has run dry.
  if (step_gen_time >= print_time_ - motion_queuing_->GetKinFlushDelay() - 0.001) FlushLookahead(true);
}

// Schedules everything queued and returns when it ends. Out of normal flow, print time may lie
// behind the machine, so CalcPrintTime corrects it before it is returned. In normal flow the state
// is kept, and moves that follow need no priming.
double ToolHead::GetLastMoveTime() {
  if (!special_queuing_state_.empty()) {
    FlushLookahead(false);
    CalcPrintTime();
  } else {
    ProcessLookahead(false);
  }
  return print_time_;
}

void ToolHead::FlushStepGeneration() {
  // The look-ahead queue goes first: moves still in it have no times yet, and FlushAllSteps would
  // miss them.
  FlushLookahead(false);
  auto st = motion_queuing_->FlushAllSteps();
  if (!st) common::Raise(st.error());
}

// Queuing moves.

common::Status ToolHead::Move(const std::vector<double>& newpos, double speed) {
  // The move is built where it is to wait in the look-ahead queue, and dropped from
  // there when it is refused.
  toolhead::Move& move = lookahead_.BuildNext();
  // Each early return below leaves the built move in the queue's storage, and this destructor
  // removes it. It does the same if a check throws.
  struct DropUnlessSettled {
    LookAheadQueue& queue;
    bool settled = false;  // added, or dropped already
    ~DropUnlessSettled() {
      if (!settled) queue.DropBuilt();
    }
  } guard{lookahead_};
  BuildMove(move, this, commanded_pos_, newpos, speed);
  // A NaN or infinite target, or a speed that is not above 0, would put undefined
  // times into the queues. The coordinates are tested without a branch each.
  bool finite = true;
  // Must come before the length test: a NaN target gives a NaN length, which is not equal to 0 and
  // would pass as a real move.
  for (double v : move.EndPosV) finite &= std::isfinite(v);
  if (!finite) return common::Fail(move.MoveError("Invalid move"));
  // A move without length succeeds without being queued, whatever its speed. It would otherwise
  // bring 0 / 0 into the trapezoid's times.
  if (move.MoveDV == 0) return common::Ok();
  if (!(speed > 0 && std::isfinite(speed))) return common::Fail(move.MoveError("Invalid move speed"));
  // The checks can lower speed and acceleration through LimitSpeed, so they come before the move
  // is added and its junction with the previous one is worked out.
  RETURN_IF_ERROR(CheckLimits(move));
  // Only motion in x or y is offered for splitting; pure z and extruder-only moves stay whole.
  if (splitter_ != nullptr && move.IsKinematicMove && (move.AxesDV[0] != 0 || move.AxesDV[1] != 0)) {
    split_points_.clear();
    splitter_->SplitMove(gcode::Coord{At(commanded_pos_, 0), At(commanded_pos_, 1), At(commanded_pos_, 2), 0},
                         move.EndPos(), split_points_);
    if (!split_points_.empty()) {
      // The unsplit move has to be gone before MoveInPieces adds the pieces to the same queue.
      // Marking it settled keeps the guard from dropping a second time.
      guard.settled = true;
      lookahead_.DropBuilt();
      return MoveInPieces(newpos, speed);
    }
  }
  // The position comes from the move, not from newpos: an extruder-only move keeps the start's x,
  // y and z, so a tiny change there is not recorded as travelled. It is set before the flush,
  // whose callbacks may queue moves that start from it.
  const std::size_t n = std::min(commanded_pos_.size(), move.EndPosV.size());
  std::copy_n(move.EndPosV.begin(), n, commanded_pos_.begin());
  guard.settled = true;
  const bool flush = lookahead_.AddBuilt();
  // Before the flush: its timing callbacks may queue moves of their own.
  if (splitter_ != nullptr) splitter_->MoveQueued();
  if (flush) ProcessLookahead(true);
  // CheckPause sets the threshold, so most of its cost is skipped until more motion has been
  // scheduled.
  if (print_time_ > need_check_pause_) CheckPause();
  return common::Ok();
}

// Asks only the parts that move: the kinematics for x-y-z motion, and each extra axis whose
// coordinate changes. The first refusal ends the check.
common::Status ToolHead::CheckLimits(toolhead::Move& move) {
  if (move.IsKinematicMove) RETURN_IF_ERROR(kin_->CheckMove(move));
  for (std::size_t i = 0; i < extra_axes_.size(); ++i) {
    const std::size_t idx = i + 3;
    if (idx < move.AxesDV.size() && move.AxesDV[idx] != 0) {
      RETURN_IF_ERROR(extra_axes_[i]->CheckMove(move, static_cast<int>(idx)));
    }
  }
  return common::Ok();
}

common::Status ToolHead::MoveInPieces(const std::vector<double>& newpos, double speed) {
  // Every piece is built and checked before the first is queued: a refused piece
  // leaves the tool head as it was, like a refused move.
  const std::vector<double> start = commanded_pos_;
  // Coordinates the new position leaves out stay where they are.
  const auto target = [&](std::size_t i) { return i < newpos.size() ? newpos[i] : start[i]; };
  std::vector<double> from = start, to = start;
  std::vector<toolhead::Move> pieces;
  pieces.reserve(split_points_.size());
  // split_points_ is shared by all calls of Move, and a timing callback that moves the head may
  // refill it. It is therefore read to the end before the flush below.
  for (std::size_t k = 0; k < split_points_.size(); ++k) {
    const kinematics::Waypoint& wp = split_points_[k];
    const bool last = k + 1 == split_points_.size();
    for (std::size_t i = 0; i < to.size(); ++i) {
      // Coordinates between start and target are shared out by wp.along: at 0.25, z going from 0
      // to 2 is at 0.5 and an extruder going from 10 to 14 is at 11. The last piece takes the
      // target itself, so no rounding error is left in the final position.
      to[i] = last ? target(i) : start[i] + wp.along * (target(i) - start[i]);
    }
    if (!last) {
      // The waypoint's own x and y replace the straight-line values, since the path between start
      // and target need not be even in them.
      to[0] = wp.x;
      to[1] = wp.y;
    }
    toolhead::Move piece = NewMove(this, from, to, speed);
    // Advanced before the length test, so the piece after a skipped one still starts where the
    // skipped one ended.
    from = to;
    if (piece.MoveDV == 0) continue;
    RETURN_IF_ERROR(CheckLimits(piece));
    pieces.push_back(std::move(piece));
  }
  // All pieces are queued before a flush, whose timing callbacks may queue moves of
  // their own: those follow the whole move.
  bool flush = false;
  for (toolhead::Move& piece : pieces) {
    const std::size_t n = std::min(commanded_pos_.size(), piece.EndPosV.size());
    std::copy_n(piece.EndPosV.begin(), n, commanded_pos_.begin());
    // The operator evaluates AddMove for every piece; a short-circuiting "or" would stop queuing
    // after the first request to flush.
    flush |= lookahead_.AddMove(std::move(piece));
  }
  splitter_->MoveQueued();
  if (flush) ProcessLookahead(true);
  if (print_time_ > need_check_pause_) CheckPause();
  return common::Ok();
}

// An empty entry keeps that coordinate where it is, and entries beyond the current axes are
// ignored. The event is sent only if the move was accepted.
common::Status ToolHead::ManualMove(const std::vector<std::optional<double>>& coord, double speed) {
  std::vector<double> newpos = commanded_pos_;
  const std::size_t n = std::min(newpos.size(), coord.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (coord[i]) newpos[i] = *coord[i];
  }
  RETURN_IF_ERROR(Move(newpos, speed));
  printer_->SendEvent("toolhead:manual_move");
  return common::Ok();
}

void ToolHead::CheckPause() {
  if (is_time_calculator_) {
    // Used as a threshold that print time does not reach, which turns further checks off.
    need_check_pause_ = reactor::kNever;
    return;
  }
  double eventtime = reactor_->Monotonic();
  if (!special_queuing_state_.empty()) CheckPrimingState(eventtime);
  bool did_pause = false;
  for (;;) {
    const double est = EstimatedPrintTime(eventtime);
    // The loop holds the caller until no more than kBufferTimeHigh is scheduled ahead. An excess
    // of 2.5 s is waited out in pauses of about 1, 1 and 0.5 s, with the clock read anew after
    // each, and kMinPauseTime keeps the pauses from becoming too short.
    const double excess = print_time_ - est - kBufferTimeHigh;
    if (excess <= 0) break;
    if (!can_pause_) {
      need_check_pause_ = reactor::kNever;
      return;
    }
    eventtime = reactor_->Pause(eventtime + std::max(kMinPauseTime, std::min(1.0, excess)));
    did_pause = true;
  }
  // Outside normal flow the threshold is left alone, so the following moves are checked too and
  // can push the priming timer back.
  if (!special_queuing_state_.empty()) return;
  need_check_pause_ = print_time_;
  // Yields at least once per check, so that a caller queuing many moves does not keep other
  // reactor work from running.
  if (!did_pause) reactor_->Pause(reactor_->Monotonic());
}

// Starts or prolongs the wait for more moves. Each call moves the timer, which flushes the queue
// if no further moves come in time.
void ToolHead::CheckPrimingState(double eventtime) {
  if (lookahead_.IsEmpty()) return;
  const double est = EstimatedPrintTime(eventtime);
  if (check_stall_time_ != 0) {
    // New moves arrived while the machine still ran moves that had been planned to a
    // stop because input had run dry.
    if (est < check_stall_time_) print_stall_ += 1;
    // Cleared on the first moves after a runout, so one gap counts as one stall at most.
    check_stall_time_ = 0;
  }
  special_queuing_state_ = std::string(kStatePriming);
  need_check_pause_ = -1;
  if (!priming_timer_) {
    priming_timer_ = reactor_->RegisterTimer([this](double t) { return PrimingHandler(t); }, reactor::kNever);
  }
  // The timer waits until the scheduled motion has shrunk to kBufferTimeHigh, then kPrimingDelay
  // more. If less than that is scheduled, only the delay counts.
  const double waketime = eventtime + std::max(0.0, print_time_ - est - kBufferTimeHigh) + kPrimingDelay;
  reactor_->UpdateTimer(priming_timer_, waketime);
}

double ToolHead::PrimingHandler(double) {
  // The timer is used once and given up; CheckPrimingState registers a new one when it finds the
  // pointer empty.
  reactor_->UnregisterTimer(priming_timer_);
  priming_timer_.reset();
  try {
    // Other calls may have flushed the queue since the timer was set, and then there is nothing
    // left to release. An exception is turned into a shutdown instead of passing into the reactor.
    if (special_queuing_state_ == kStatePriming) FlushLookahead(true);
  } catch (const std::exception&) {
    const common::Error err = common::ErrorFromException(std::current_exception());
    logging::Exceptionf("Exception in priming_handler: %v", err);
    printer_->InvokeShutdown("Exception in priming_handler");
  }
  return reactor::kNever;
}

// Delays and waits.

common::Status ToolHead::Dwell(double delay) {
  // The flush leaves normal flow, so GetLastMoveTime also corrects a print time that lies in the
  // past and the delay counts from a time still to come. A negative delay counts as 0.
  FlushLookahead(false);
  const double last = GetLastMoveTime();
  print_time_ = std::max(print_time_, last + std::max(0.0, delay));
  CheckPause();
  return common::Ok();
}

void ToolHead::WaitMoves() {
  FlushLookahead(false);
  if (is_time_calculator_) {
    auto st = motion_queuing_->FlushAllSteps();
    if (!st) common::Raise(st.error());
    while (reactor_->Monotonic() < print_time_) reactor_->Pause(print_time_);
    return;
  }
  double eventtime = reactor_->Monotonic();
  // An empty state means that other code has queued and released moves during a pause, so the wait
  // goes on for those too. It ends when the state is set and the machine has passed print_time_.
  while (can_pause_ && (special_queuing_state_.empty() || EstimatedPrintTime(eventtime) <= print_time_)) {
    eventtime = reactor_->Pause(eventtime + kWaitMovesStep);
  }
}

void ToolHead::WaitMovesFast() {
  if (is_time_calculator_) {
    WaitMoves();
    return;
  }
  FlushLookahead(false);
  double eventtime = reactor_->Monotonic();
  for (;;) {
    const double est = EstimatedPrintTime(eventtime);
    if ((!special_queuing_state_.empty() && est > print_time_) || !can_pause_) return;
    // Sleeps for the time that is left, within the two bounds, so the wait ends close to the end
    // of the motion rather than at the next full step.
    eventtime =
        reactor_->Pause(eventtime + std::max(kWaitMovesFastMin, std::min(kWaitMovesStep, print_time_ - est)));
  }
}

// Positions.

void ToolHead::SetPosition(const std::vector<double>& newpos, std::string_view homing_axes) {
  // Steps for the motion so far must be generated from the old position before it is replaced.
  FlushStepGeneration();
  const double x = At(newpos, 0), y = At(newpos, 1), z = At(newpos, 2);
  chelper::TrapqSetPosition(trapq_, print_time_, x, y, z);
  // Only x, y and z change here. The fourth value goes to the kinematics, and commanded_pos_ keeps
  // its extra coordinates.
  commanded_pos_[0] = x;
  commanded_pos_[1] = y;
  commanded_pos_[2] = z;
  kin_->SetPosition(gcode::Coord{x, y, z, At(newpos, 3)}, homing_axes);
  printer_->SendEvent("toolhead:set_position");
}

// Applies to the junction after the move queued last; with an empty queue it has no effect.
void ToolHead::LimitNextJunctionSpeed(double speed) {
  if (toolhead::Move* last = lookahead_.GetLast()) last->LimitNextJunctionSpeed(speed);
}

// With moves queued, the callback waits for the last one and gets its end time when that is
// scheduled. Otherwise it runs at once, before this method returns.
void ToolHead::RegisterLookaheadCallback(std::function<void(double)> callback) {
  if (toolhead::Move* last = lookahead_.GetLast()) {
    last->TimingCallbacks.push_back(std::move(callback));
    return;
  }
  callback(GetLastMoveTime());
}

// Drip moves.

void ToolHead::DripMove(const std::vector<double>& newpos, double speed, reactor::DripCompletion& completion) {
  std::vector<double> full = commanded_pos_;
  for (std::size_t i = 0; i < 3; ++i) full[i] = At(newpos, i);
  // Built and checked before print time or the queues are touched, so a refused move leaves them
  // as they were. The extra axes keep their coordinates and need no check.
  toolhead::Move move = NewMove(this, commanded_pos_, full, speed);
  if (move.MoveDV != 0) {
    auto st = kin_->CheckMove(move);
    if (!st) common::Raise(st.error());
  }
  CalcPrintTime();
  (void)Dwell(std::max(motion_queuing_->GetKinFlushDelay(), kDripMinDwell));
  // Dwell may have paused, and moves queued by other code meanwhile must be scheduled before the
  // drip move is loaded.
  ProcessLookahead(false);
  const auto [start, end] = DripLoadTrapq(std::move(move));
  const double now = reactor_->Monotonic();
  logging::Infof("drip move: now=%.3f print=%.3f est=%.3f start=%.3f end=%.3f", now, print_time_,
                 EstimatedPrintTime(now), start, end);
  auto st = motion_queuing_->DripUpdateTime(start, end, completion);
  // Wiped before a failure is raised, so no part of the drip move stays in trapq_ in either case.
  motion_queuing_->WipeTrapq(trapq_);
  if (!st) common::Raise(st.error());
}

// Loads the move into trapq_ and returns its time span. print_time_ is not advanced past the
// start, as DripUpdateTime is the one that runs the span. commanded_pos_ takes the full target
// before any of it is carried out.
std::pair<double, double> ToolHead::DripLoadTrapq(toolhead::Move move) {
  if (move.MoveDV != 0) {
    const std::size_t n = std::min(commanded_pos_.size(), move.EndPosV.size());
    std::copy_n(move.EndPosV.begin(), n, commanded_pos_.begin());
    lookahead_.AddMove(std::move(move));
  }
  std::vector<toolhead::Move> moves = lookahead_.Flush(false);
  CalcPrintTime();
  const double start = print_time_;
  double next = start;
  for (auto& m : moves) {
    trapq_append_(trapq_, next, m.AccelT, m.CruiseT, m.DecelT, m.StartPosV[0], m.StartPosV[1], m.StartPosV[2],
                  m.AxesRV[0], m.AxesRV[1], m.AxesRV[2], m.StartV, m.CruiseV, m.Accel);
    next += m.MoveTime();
  }
  lookahead_.Reset();
  return {start, next};
}

// Settings and queries.

VelocityLimits ToolHead::GetVelocityLimits() const {
  return VelocityLimits{limits_.max_velocity, limits_.max_accel, square_corner_velocity_, min_cruise_ratio_};
}

// Every given value is tested before the first is stored, so a refused call changes nothing. The
// tests are written as negated conditions because a NaN fails each comparison and is refused that
// way. Moves already queued keep the limits they copied when built.
common::Result<VelocityLimits> ToolHead::SetMaxVelocities(std::optional<double> max_velocity,
                                                          std::optional<double> max_accel,
                                                          std::optional<double> square_corner_velocity,
                                                          std::optional<double> min_cruise_ratio) {
  // Values outside these ranges make move times undefined (divisions by zero, negative
  // or NaN speeds), so they are refused rather than applied.
  if (max_velocity && !(*max_velocity > 0 && std::isfinite(*max_velocity))) {
    return common::Fail(errors::NewCommandError("max_velocity must be above 0 (got %.6f)", *max_velocity));
  }
  if (max_accel && !(*max_accel > 0 && std::isfinite(*max_accel))) {
    return common::Fail(errors::NewCommandError("max_accel must be above 0 (got %.6f)", *max_accel));
  }
  if (square_corner_velocity && !(*square_corner_velocity >= 0 && std::isfinite(*square_corner_velocity))) {
    return common::Fail(errors::NewCommandError("square_corner_velocity must not be negative (got %.6f)",
                                                *square_corner_velocity));
  }
  if (min_cruise_ratio && !(*min_cruise_ratio >= 0 && *min_cruise_ratio < 1)) {
    return common::Fail(
        errors::NewCommandError("minimum_cruise_ratio must be at least 0 and below 1 (got %.6f)", *min_cruise_ratio));
  }
  if (max_velocity) limits_.max_velocity = *max_velocity;
  if (max_accel) limits_.max_accel = *max_accel;
  if (square_corner_velocity) square_corner_velocity_ = *square_corner_velocity;
  if (min_cruise_ratio) min_cruise_ratio_ = *min_cruise_ratio;
  UpdateJunctionLimits();
  return GetVelocityLimits();
}

common::Status ToolHead::Home(kinematics::HomingState& homing_state, bool diagonal) {
  return kin_->Home(homing_state, diagonal);
}

void ToolHead::ClearHomingState(std::string_view axes) { kin_->ClearHomingState(axes); }

std::vector<double> ToolHead::CalcPosition(const std::map<std::string, double>& stepper_positions) {
  return kin_->CalcPosition(stepper_positions);
}

// Replaces entry 0 in place, so the axes after it keep their coordinate numbers.
void ToolHead::SetExtruder(ExtraAxisPtr extruder, double extruder_pos) {
  if (extra_axes_.empty()) {
    extra_axes_.push_back(std::move(extruder));
  } else {
    extra_axes_[0] = std::move(extruder);
  }
  if (commanded_pos_.size() < 4) commanded_pos_.resize(4, 0.0);
  commanded_pos_[3] = extruder_pos;
  RebuildExtraAxesStatus();
}

void ToolHead::AddExtraAxis(ExtraAxisPtr axis, double axis_pos) {
  // Queued moves find their axes by position in extra_axes_ when released, so they must be
  // scheduled before the list changes.
  FlushLookahead(false);
  extra_axes_.push_back(std::move(axis));
  commanded_pos_.push_back(axis_pos);
  RebuildExtraAxesStatus();
  printer_->SendEvent("toolhead:update_extra_axes");
}

void ToolHead::RemoveExtraAxis(const ExtraAxisPtr& axis) {
  FlushLookahead(false);
  auto it = std::find(extra_axes_.begin(), extra_axes_.end(), axis);
  if (it == extra_axes_.end()) return;
  const std::size_t idx = static_cast<std::size_t>(it - extra_axes_.begin());
  extra_axes_.erase(it);
  // The coordinate goes with its axis so that entry i still matches coordinate i + 3. Removing
  // entry 1 takes out coordinate 4, and the former coordinate 5 becomes 4.
  if (idx + 3 < commanded_pos_.size()) commanded_pos_.erase(commanded_pos_.begin() + static_cast<long>(idx + 3));
  RebuildExtraAxesStatus();
  printer_->SendEvent("toolhead:update_extra_axes");
}

std::vector<ExtraAxisPtr> ToolHead::GetExtraAxes() const {
  // Three null entries stand for x, y and z, so an index into the result is a coordinate number.
  // Callers must expect the nulls.
  std::vector<ExtraAxisPtr> out(3);
  out.insert(out.end(), extra_axes_.begin(), extra_axes_.end());
  return out;
}

std::tuple<double, double, bool> ToolHead::CheckBusy(double eventtime) {
  return {print_time_, EstimatedPrintTime(eventtime), lookahead_.IsEmpty()};
}

std::pair<bool, std::string> ToolHead::Stats(double eventtime) {
  const double est = EstimatedPrintTime(eventtime);
  const double buffer_time = print_time_ - est;
  // Counts as active until a minute after the scheduled motion has ended: a buffer of -59 is still
  // active, one of -61 only in normal flow. The text shows a negative buffer as 0.
  const bool active = buffer_time > -60 || special_queuing_state_.empty();
  return {active, common::Sprintf("print_time=%.3f buffer_time=%.3f print_stall=%d", print_time_,
                                  std::max(buffer_time, 0.0), print_stall_)};
}

value::Map ToolHead::StatusMap(double eventtime) {
  value::Map status = kin_->GetStatus(eventtime);
  status.Set("print_time", print_time_);
  status.Set("stalls", print_stall_);
  status.Set("estimated_print_time", EstimatedPrintTime(eventtime));
  const ExtraAxisPtr extruder = GetExtruder();
  // Without an extruder the status carries an empty name, so the key is present either way.
  status.Set("extruder", extruder ? extruder->GetName() : std::string());
  status.Set("position", kinematics::CoordValue(gcode::Coord{At(commanded_pos_, 0), At(commanded_pos_, 1),
                                                             At(commanded_pos_, 2), At(commanded_pos_, 3)}));
  status.Set("max_velocity", limits_.max_velocity);
  status.Set("max_accel", limits_.max_accel);
  status.Set("minimum_cruise_ratio", min_cruise_ratio_);
  status.Set("square_corner_velocity", square_corner_velocity_);
  value::Map extra;
  for (const auto& [name, index] : extra_axes_status_) extra.Set(name, index);
  status.Set("extra_axes", extra);
  return status;
}

value::Value ToolHead::GetStatus(double eventtime) { return value::Value(StatusMap(eventtime)); }

}  // namespace zelto::toolhead
