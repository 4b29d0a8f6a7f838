/*
 * Carries out one homing or probing move and works out where the tool head ended up.
 * HomingMove::New keeps the usable endstops, and Run then notes the step counters, arms the
 * endstops, drips the move, collects trigger times and turns counter differences into a position.
 * Those steps depend on their order: counters must be noted before motion, and the position is set
 * after the waits are over. Run refills stepper_positions_ and retract_distance_, which
 * CheckNoMovement and RetractDistance read afterwards. Most failures during the move are held back
 * until the position is set.
 */
#include "motionhost/internal/extras/homing/homing_move.h"

#include <algorithm>
#include <cmath>
#include <exception>

#include "motionhost/internal/errors/errors.h"
#include "motionhost/internal/logging/logging.h"

namespace zelto::homing {

namespace {

// A missing coordinate reads as 0, so Coord4 can fill its four entries from a shorter vector.
double At(const std::vector<double>& v, std::size_t i) { return i < v.size() ? v[i] : 0.0; }

std::array<double, 4> Coord4(const std::vector<double>& v) { return {At(v, 0), At(v, 1), At(v, 2), At(v, 3)}; }

// The error raised by `fn`, or none.
template <typename Fn>
std::optional<common::Error> Catch(Fn&& fn) {
  // Turning an exception into a value lets the caller's loop go on with the next endstop instead
  // of unwinding out of the move.
  try {
    fn();
  } catch (...) {
    return common::ErrorFromException(std::current_exception());
  }
  return std::nullopt;
}

}  // namespace

common::Status SendHomingEvent(configfile::Printer& printer, const std::string& event,
                               std::span<const value::Value> args) {
  std::optional<common::Error> first;
  for (auto& r : printer.SendEvent(event, args)) {
    // Later errors are dropped; the caller gets one error at most.
    if (!r && !first) first = r.error();
  }
  if (first) return common::Fail(*first);
  return common::Ok();
}

void StepperPosition::NoteHomeEnd(double trigger_time) {
  // HaltPos is the counter as it reads now, so the motion must have stopped. TrigPos comes from
  // the stepper's past positions at trigger_time, and the difference between the two is the
  // overshoot.
  HaltPos = Stepper->GetMcuPosition();
  TrigPos = Stepper->GetPastMcuPosition(trigger_time);
}

void StepperPosition::VerifyNoProbeSkew() const {
  // Converts the commanded start position back to a counter value with the mapping in force now.
  // After a consistent SetPosition this gives StartPos again; a difference is logged and does not
  // fail the move.
  const std::int64_t now = Stepper->GetMcuPosition(StartCmdPos);
  if (now != StartPos) {
    logging::Warningf("Stepper '%s' position skew after probe: pos %d now %d", StepperName, StartPos, now);
  }
}

bool MultiCompletion::Test() const {
  return std::any_of(completions_.begin(), completions_.end(), [](const auto& c) { return c->Test(); });
}

value::Value MultiCompletion::Wait(double waketime, value::Value timeout) {
  for (const auto& c : completions_) {
    // The timeout is moved from at most once, because this branch returns.
    if (!c->Test()) return c->Wait(waketime, std::move(timeout));
  }
  return value::Value();
}

common::Result<std::shared_ptr<HomingMove>> HomingMove::New(configfile::Printer& printer,
                                                            const std::vector<stepper::Endstop>& endstops,
                                                            HomingToolHeadPtr toolhead) {
  // The constructor is private, so make_shared can not reach it. The object must be owned by a
  // shared_ptr because Run calls shared_from_this.
  std::shared_ptr<HomingMove> m(new HomingMove());
  m->printer_ = &printer;
  if (!toolhead) {
    auto obj = TRY(printer.LookupObject("toolhead"));
    toolhead = TRY(AsHomingToolHead(obj));
  }
  m->toolhead_ = std::move(toolhead);
  for (const auto& es : endstops) {
    auto obj = std::dynamic_pointer_cast<mcu::Endstop>(es.endstop);
    // An endstop skipped here is neither armed nor waited for, so it can not cause a "No trigger"
    // error. Both lists grow together below, which keeps their indexes in step.
    if (!obj || obj->GetSteppers().empty()) continue;
    m->endstops_.push_back(HomingEndstop{obj, es.Name});
    m->endstop_pairs_.push_back(es);
  }
  return m;
}

std::vector<mcu::EndstopPtr> HomingMove::GetMcuEndstops() const {
  std::vector<mcu::EndstopPtr> out;
  for (const auto& es : endstops_) out.push_back(es.endstop);
  return out;
}

std::vector<stepper::Endstop> HomingMove::GetEndstopPairs() const { return endstop_pairs_; }

// Gives the time between steps of the stepper that makes the most steps: the duration of the move
// divided by that count. For example 100 mm at 50 mm/s with 0.01 mm steps takes 2 s and 10000
// steps, so the result is 0.0002 s. The speed must not be 0.
double HomingMove::CalcEndstopRate(const mcu::EndstopPtr& endstop, const std::vector<double>& target,
                                   double speed) {
  const std::vector<double> start = toolhead_->GetPosition();
  const std::array<double, 4> s = Coord4(start), t = Coord4(target);
  double dist2 = 0;
  // The path length counts X, Y and Z but not the fourth coordinate; the limit also keeps short
  // vectors in range.
  for (std::size_t i = 0; i < std::min<std::size_t>({3, start.size(), target.size()}); ++i) {
    dist2 += (target[i] - start[i]) * (target[i] - start[i]);
  }
  const double move_d = std::sqrt(dist2);
  double max_steps = 0;
  for (const auto& st : endstop->GetSteppers()) {
    HomingStepperPtr hs = AsHomingStepper(st);
    if (!hs) continue;
    const double steps = std::fabs(hs->CalcPositionFromCoord(s) - hs->CalcPositionFromCoord(t)) / hs->GetStepDist();
    max_steps = std::max(max_steps, steps);
  }
  // Reached when the move turns none of the endstop's steppers, and avoids a division by zero.
  if (max_steps <= 0) return kHomingStartDelay;
  return move_d / speed / max_steps;
}

// Shifts each stepper's position by its step offset and runs the kinematics forward. With a start
// of 0, an offset of 310 steps and 0.01 mm per step, the stepper stands at 3.1 mm.
std::vector<double> HomingMove::CalcToolheadPos(const std::map<std::string, double>& kin_spos,
                                                const std::map<std::string, std::int64_t>& offsets) {
  std::map<std::string, double> spos = kin_spos;
  auto kin = toolhead_->GetKinematics();
  for (const auto& s : kin->GetSteppers()) {
    const std::string name = s->GetName();
    auto it = offsets.find(name);
    // A kinematic stepper that belongs to none of the endstops has no offset and stays at the
    // position given in kin_spos.
    const double off = it != offsets.end() ? static_cast<double>(it->second) : 0.0;
    spos[name] += off * s->GetStepDist();
  }
  const std::vector<double> cart = kin->CalcPosition(spos);
  // Starting from the present position keeps the fourth coordinate, and keeps an axis for which
  // the kinematics give NaN or no value.
  std::vector<double> thpos = toolhead_->GetPosition();
  for (std::size_t i = 0; i < 3 && i < thpos.size(); ++i) {
    if (i < cart.size() && !std::isnan(cart[i])) thpos[i] = cart[i];
  }
  return thpos;
}

// A null result means an ordinary move without a back-off. A hook that throws is logged and
// treated the same way, so the probing still takes place. A missing retract speed is passed on as
// 0.
DeferredRetractSessionPtr HomingMove::PrepareRetract(const std::vector<double>& start,
                                                     const std::vector<double>& target,
                                                     const HomingMoveOptions& options) {
  if (options.Retract <= 0 || !PrepareDeferredRetract) return nullptr;
  DeferredRetractSessionPtr session;
  auto err = Catch([&] {
    session = PrepareDeferredRetract(*printer_, endstop_pairs_, start, target, options.Retract,
                                     options.RetractSpeed.value_or(0.0));
  });
  if (err) {
    logging::Errorf("deferred retract: can not prepare the backoff: %v", *err);
    return nullptr;
  }
  return session;
}

std::optional<std::string> HomingMove::CheckNoMovement(const std::optional<std::vector<std::string>>& names) const {
  const value::Value* di = printer_->GetStartArgs().Find("debuginput");
  // A null or empty "debuginput" counts as not set.
  if (di != nullptr && !di->IsNull() && !(di->IsText() && di->AsText().empty())) return std::nullopt;
  for (const auto& sp : stepper_positions_) {
    if (names && std::find(names->begin(), names->end(), sp.StepperName) == names->end()) continue;
    // Equal counters mean the endstop had already triggered when the stepper set off. Run must
    // have filled stepper_positions_ first.
    if (sp.TrigPos && *sp.TrigPos == sp.StartPos) return sp.EndstopName;
  }
  return std::nullopt;
}

common::Result<std::vector<double>> HomingMove::Run(const std::vector<double>& target, double speed,
                                                    HomingMoveOptions options) {
  // The back-off is resolved through step counts, which only the probing branch below turns into a
  // position.
  if (!options.ProbePos) options.Retract = 0;
  const value::Value self_arg[] = {
      value::Value::Object(std::static_pointer_cast<mcu::HomingMoveEndstops>(shared_from_this()))};
  // A handler error here ends the call before anything is armed, and no end event follows.
  RETURN_IF_ERROR(SendHomingEvent(*printer_, "homing:homing_move_begin", self_arg));

  // Pending steps are flushed first so that the positions and counters noted below belong to the
  // same standstill.
  toolhead_->FlushStepGeneration();
  auto kin = toolhead_->GetKinematics();
  std::map<std::string, double> kin_spos;
  for (const auto& s : kin->GetSteppers()) kin_spos[s->GetName()] = s->GetCommandedPosition();

  stepper_positions_.clear();
  for (const auto& es : endstops_) {
    // A stepper shared by two endstops gets one entry for each of them.
    for (const auto& st : es.endstop->GetSteppers()) {
      HomingStepperPtr hs = AsHomingStepper(st);
      if (!hs) return common::Fail(errors::NewConfigError("Internal error: endstop stepper has wrong type"));
      StepperPosition sp;
      sp.Stepper = hs;
      sp.EndstopName = es.name;
      sp.StepperName = hs->GetName();
      sp.StartPos = hs->GetMcuPosition();
      // Derived from the counter rather than taken from the commanded position, so that
      // VerifyNoProbeSkew can map it back to the same count.
      sp.StartCmdPos = hs->McuToCommandedPosition(sp.StartPos);
      stepper_positions_.push_back(std::move(sp));
    }
  }

  retract_distance_ = 0;
  const std::vector<double> start = toolhead_->GetPosition();
  DeferredRetractSessionPtr session = PrepareRetract(start, target, options);

  // The endstops share one start time, and the dwell further down leaves a gap between it and the
  // first step.
  const double print_time = toolhead_->GetLastMoveTime();
  std::vector<reactor::CompletionPtr> completions;
  for (const auto& es : endstops_) {
    const double rest = CalcEndstopRate(es.endstop, target, speed);
    completions.push_back(
        es.endstop->HomeStart(print_time, kHomingSampleTime, kHomingSampleCount, rest, options.Triggered));
  }

  // The endstops are already armed here. A failure to arm the back-off is logged, and the move
  // goes on as a plain probing move.
  if (session) {
    auto err = Catch([&] {
      session->Arm();
      for (const auto& es : endstops_) es.endstop->SetDeferredRetract(true);
      retract_distance_ = options.Retract;
    });
    if (err) {
      logging::Errorf("deferred retract: can not arm the backoff: %v", *err);
      session->Cancel();
      session.reset();
      retract_distance_ = 0;
    }
  }

  MultiCompletion all(completions);
  RETURN_IF_ERROR(toolhead_->Dwell(kHomingStartDelay));

  std::optional<common::Error> error;
  try {
    toolhead_->DripMove(target, speed, all);
  } catch (const common::RaisedError& e) {
    // The error is kept, not returned, because the armed endstops still have to be waited for.
    error = errors::NewCommandError("Error during homing move: %s", e.error().Message());
  }

  const double move_end_print_time = toolhead_->GetLastMoveTime();
  std::map<std::string, double> trigger_times;
  // The loop goes on after a failure so that each endstop's wait is finished. The first error
  // wins: if x fails and y then never triggers, the x failure is reported.
  for (const auto& es : endstops_) {
    double trigger_time = 0;
    auto werr = Catch([&] { trigger_time = es.endstop->HomeWait(move_end_print_time); });
    if (werr) {
      if (!error) error = errors::NewCommandError("Error during homing %s: %s", es.name, werr->Message());
    } else if (trigger_time > 0) {
      trigger_times[es.name] = trigger_time;
    } else if (options.CheckTriggered && !error) {
      error = errors::NewCommandError("No trigger on %s after full movement", es.name);
    }
  }

  // From here on a non-null session means that the back-off completed; the other outcomes reset it
  // and clear retract_distance_.
  if (session) {
    auto note_all_homing_end = [&] {
      for (auto& sp : stepper_positions_) sp.Stepper->NoteHomingEnd();
    };
    if (trigger_times.empty()) {
      session->Cancel();
      retract_distance_ = 0;
      note_all_homing_end();
      session.reset();
    } else {
      // Three outcomes: no value for no report in time, false when the trigger beat the arming,
      // true when the back-off ran.
      const std::optional<bool> done = session->WaitDone(session->Timeout());
      if (!done) {
        // The steppers may have moved on their own: their positions are read back and
        // the position is set before the move fails, so the host never plans from a
        // position the steppers left.
        session->Cancel();
        retract_distance_ = 0;
        note_all_homing_end();
        session.reset();
        if (!error) error = errors::NewCommandError("Deferred retract did not finish");
      } else if (!*done) {
        logging::Infof("deferred retract: the trigger fired before the backoff was armed");
        retract_distance_ = 0;
        note_all_homing_end();
        session.reset();
      }
    }
  }

  toolhead_->FlushStepGeneration();
  for (auto& sp : stepper_positions_) {
    auto it = trigger_times.find(sp.EndstopName);
    // Without a trigger the end of the move stands in for the trigger time.
    sp.NoteHomeEnd(it != trigger_times.end() ? it->second : move_end_print_time);
  }

  std::vector<double> trigpos;
  // The trigger position is returned while the tool head is set to where it stopped. Starting from
  // 0 with 0.01 mm steps, a trigger at 300 and a halt at 310 return 3.0 and set 3.1.
  if (options.ProbePos) {
    std::map<std::string, std::int64_t> halt_steps, trig_steps;
    for (const auto& sp : stepper_positions_) {
      halt_steps[sp.StepperName] = sp.HaltPos.value_or(0) - sp.StartPos;
      trig_steps[sp.StepperName] = sp.TrigPos.value_or(0) - sp.StartPos;
    }
    trigpos = CalcToolheadPos(kin_spos, trig_steps);
    std::vector<double> haltpos = trigpos;
    if (!session && halt_steps != trig_steps) haltpos = CalcToolheadPos(kin_spos, halt_steps);
    RETURN_IF_ERROR(toolhead_->SetPosition(haltpos));
    if (session) {
      // The steppers may run a step or two between the trigger sample and the stop
      // before the board backs them off, so the trigger position plus the planned
      // back-off can miss the real position by those steps. The counters, read back
      // from the board, are where the steppers really are.
      std::map<std::string, std::int64_t> final_steps;
      for (auto& sp : stepper_positions_) {
        sp.Stepper->NoteHomingEnd();
        // Counted from StartPos, the same base as kin_spos. If the counter ends at 150 after a
        // trigger at 300, the tool head is set to 1.5 mm while 3.0 mm is returned.
        final_steps[sp.StepperName] = sp.Stepper->GetMcuPosition() - sp.StartPos;
      }
      RETURN_IF_ERROR(toolhead_->SetPosition(CalcToolheadPos(kin_spos, final_steps)));
    } else {
      for (const auto& sp : stepper_positions_) sp.VerifyNoProbeSkew();
    }
  } else {
    // In a homing move the trigger point is by definition the target, whatever the counters say.
    trigpos = target;
    std::map<std::string, std::int64_t> over_steps;
    bool any_overshoot = false;
    for (const auto& sp : stepper_positions_) {
      const std::int64_t over = sp.HaltPos.value_or(0) - sp.TrigPos.value_or(0);
      over_steps[sp.StepperName] = over;
      any_overshoot = any_overshoot || over != 0;
    }
    if (any_overshoot) {
      // The target is set first so that the positions read next describe the trigger point. The
      // overshoot is added to those: a trigger at 200 and a halt at 195 give -5 steps, or -0.05 mm
      // at 0.01 mm per step.
      RETURN_IF_ERROR(toolhead_->SetPosition(target));
      std::map<std::string, double> fresh;
      for (const auto& s : kin->GetSteppers()) fresh[s->GetName()] = s->GetCommandedPosition();
      RETURN_IF_ERROR(toolhead_->SetPosition(CalcToolheadPos(fresh, over_steps)));
    } else {
      RETURN_IF_ERROR(toolhead_->SetPosition(target));
    }
  }

  auto end_st = SendHomingEvent(*printer_, "homing:homing_move_end", self_arg);
  // A handler error is reported only if the move itself had none.
  if (!end_st && !error) error = end_st.error();
  if (error) return common::Fail(*error);
  return trigpos;
}

}  // namespace zelto::homing
