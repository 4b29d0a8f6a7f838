/*
 * Runs homing and probing requests for a group of rails. Coordinates arrive with unset axes, which
 * are filled from the tool head's current position, so what a helper computes depends on what was
 * moved or set before it. The usual path forces a start position, runs a homing move to the
 * target, backs off and repeats more slowly or quickly as the rail's settings say, then records
 * where the steppers triggered. Listeners of the closing rail event may add per-stepper
 * adjustments, which are turned back into a tool-head position. A rail on the probe's virtual
 * endstop instead runs its passes through one probe session.
 */
#include "motionhost/internal/extras/homing/rail_homing.h"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "motionhost/internal/errors/errors.h"
#include "motionhost/internal/gcode/dispatch.h"
#include "motionhost/internal/util/util.h"

namespace zelto::homing {

namespace {

using kinematics::OptCoord;
using kinematics::RailPtr;

bool TimeCalculatorMode(const configfile::Printer& printer) {
  const value::Value* v = printer.GetStartArgs().Find("time_calculator");
  return v != nullptr && util::Truthy(*v);
}

}  // namespace

// The buffer fits any finite double in fixed notation: the largest has 309 digits before the point
// and the smallest need well under 400 characters. The to_string fallback would round to six
// decimals.
std::string FormatPlainFloat(double v) {
  char buf[400];
  auto res = std::to_chars(buf, buf + sizeof(buf), v, std::chars_format::fixed);
  if (res.ec != std::errc()) return std::to_string(v);
  return std::string(buf, res.ptr);
}

// Nothing is merged: an endstop listed by two rails appears twice, and HomeRails counts both
// entries when it picks the homing path.
std::vector<stepper::Endstop> RailEndstops(const std::vector<RailPtr>& rails) {
  std::vector<stepper::Endstop> out;
  for (const auto& rail : rails) {
    for (const auto& es : rail->GetEndstops()) out.push_back(es);
  }
  return out;
}

common::Result<gcode::GCodeCommand> CreateProbeGcmd(configfile::Printer& printer, int attempt, double speed) {
  auto obj = TRY(printer.LookupObject("gcode"));
  auto* gcode = dynamic_cast<gcode::GCodeDispatch*>(obj.get());
  if (gcode == nullptr) return common::Fail(errors::NewConfigError("Internal error: gcode object has wrong type"));
  gcode::Params params{{"SAMPLES", "1"},
                       {"HOME_ATTEMPT_NUM", std::to_string(attempt)},
                       {"PROBE_SPEED", FormatPlainFloat(speed)}};
  return gcode->CreateGcodeCommand("G28", "", std::move(params));
}

// The constructor is private, so make_shared cannot be used here. The object must be owned by a
// shared_ptr because SendRailsEvent calls shared_from_this. The printer is kept as a plain pointer
// and must outlive the object.
common::Result<std::shared_ptr<Homing>> Homing::New(configfile::Printer& printer) {
  std::shared_ptr<Homing> h(new Homing());
  h->printer_ = &printer;
  auto obj = TRY(printer.LookupObject("toolhead"));
  h->toolhead_ = TRY(AsHomingToolHead(obj));
  return h;
}

// A returned 0 can also be a genuine counter value; GetTriggerPositions tells the two apart, since
// an absent stepper has no entry there.
std::int64_t Homing::GetTriggerPosition(const std::string& stepper_name) const {
  auto it = trigger_mcu_pos_.find(stepper_name);
  return it != trigger_mcu_pos_.end() ? it->second : 0;
}

// A second call for the same stepper replaces the first value instead of adding to it. DoHomeRails
// empties the map just before it sends homing:home_rails_end, so an adjustment counts only when
// set during that event.
void Homing::SetStepperAdjustment(const std::string& stepper_name, double adjustment) {
  adjust_pos_[stepper_name] = adjustment;
}

// With the tool head at (10, 20, 5, 0) and only Z given as -3, the result is (10, 20, -3, 0).
std::vector<double> Homing::FillCoord(const OptCoord& coord) {
  std::vector<double> thcoord = toolhead_->GetPosition();
  if (thcoord.size() < 4) thcoord.resize(4, 0.0);
  for (int i = 0; i < 4; ++i) {
    if (coord.Has(i)) thcoord[static_cast<std::size_t>(i)] = coord.Get(i);
  }
  return thcoord;
}

common::Status Homing::SetHomedPosition(const std::vector<double>& pos) {
  std::vector<double> thpos = toolhead_->GetPosition();
  if (thpos.size() < 4) thpos.resize(4, 0.0);
  for (std::size_t i = 0; i < pos.size() && i < thpos.size(); ++i) thpos[i] = pos[i];
  return toolhead_->SetPosition(thpos);
}

// Only axes present in forcepos are named as homing axes, so forcing Z alone passes "z" while X
// and Y keep their current values.
common::Status Homing::SetStartPosition(const OptCoord& forcepos) {
  std::string axes;
  for (int i = 0; i < 3; ++i) {
    if (forcepos.Has(i)) axes += "xyz"[i];
  }
  return toolhead_->SetPosition(FillCoord(forcepos), axes);
}

// Backs away from the endstop along the homing path, then declares a position twice as far from
// the target as the carriage really backed off. The next pass is thus commanded past the expected
// trigger point. Returns the target for that pass.
common::Result<std::vector<double>> Homing::RetractMove(const stepper::HomingInfo& info, const OptCoord& forcepos,
                                                        const OptCoord& movepos) {
  const std::vector<double> start = FillCoord(forcepos);
  const std::vector<double> home = FillCoord(movepos);
  std::vector<double> d(home.size());
  for (std::size_t i = 0; i < home.size(); ++i) d[i] = home[i] - (i < start.size() ? start[i] : 0.0);
  double dist2 = 0;
  for (std::size_t i = 0; i < 3 && i < d.size(); ++i) dist2 += d[i] * d[i];
  const double move_d = std::sqrt(dist2);
  // The ratio is capped at 1, so a retract distance of 5 on a 3 long move goes back only to its
  // start. A move of zero length also gets 1, which avoids dividing by zero.
  const double r = move_d > 0 ? std::min(1.0, info.RetractDist / move_d) : 1.0;
  std::vector<double> retract(home.size()), new_start(home.size());
  // Homing X from 300 to 0 with a retract distance of 5 gives r = 5/300: the carriage moves to 5
  // and is then declared to be at 10, leaving 5 of extra travel.
  for (std::size_t i = 0; i < home.size(); ++i) {
    retract[i] = home[i] - r * d[i];
    new_start[i] = retract[i] - r * d[i];
  }
  RETURN_IF_ERROR(toolhead_->Move(retract, info.RetractSpeed));
  RETURN_IF_ERROR(toolhead_->SetPosition(new_start));
  return home;
}

common::Status Homing::SendRailsEvent(const std::string& event, const std::vector<RailPtr>& rails) {
  const value::Value args[] = {value::Value::Object(shared_from_this()),
                               value::Value::Object(std::make_shared<std::vector<RailPtr>>(rails))};
  return SendHomingEvent(*printer_, event, args);
}

// Clearing first drops the positions of earlier rails; a stepper without a trigger position gets
// no entry.
void Homing::RecordTriggerPositions(const HomingMove& move) {
  trigger_mcu_pos_.clear();
  for (const auto& sp : move.StepperPositions()) {
    if (sp.TrigPos) trigger_mcu_pos_[sp.StepperName] = *sp.TrigPos;
  }
}

common::Status Homing::HomeRails(const std::vector<RailPtr>& rails, const OptCoord& forcepos,
                                 const OptCoord& movepos) {
  if (TimeCalculatorMode(*printer_)) {
    // No homing move: the axes are where the homing would have left them.
    RETURN_IF_ERROR(SetStartPosition(movepos));
    // The present counters serve as trigger positions. This path sends no rail events and keeps
    // entries from earlier rails.
    for (const auto& rail : rails) {
      for (const auto& s : rail->GetSteppers()) trigger_mcu_pos_[s->GetName()] = s->GetMcuPosition();
    }
    return common::Ok();
  }
  const std::vector<stepper::Endstop> endstops = RailEndstops(rails);
  // A lone marked endstop goes through the probe, one marked among two is refused, and none marked
  // means ordinary homing.
  std::size_t marked = 0;
  for (const auto& es : endstops) {
    if (dynamic_cast<stepper::PositionEndstopProvider*>(es.endstop.get()) != nullptr) ++marked;
  }
  if (endstops.size() == 1 && marked == 1) return DoHomeZViaProbe(rails, forcepos, movepos);
  if (marked > 0) return common::Fail(errors::NewCommandError("Can't home to mix of probe:z_virtual_endstop rails"));
  return DoHomeRails(rails, forcepos, movepos);
}

// The first rail's homing settings govern the whole group, so rails must not be empty.
common::Status Homing::DoHomeRails(const std::vector<RailPtr>& rails, const OptCoord& forcepos,
                                   const OptCoord& movepos) {
  RETURN_IF_ERROR(SendRailsEvent("homing:home_rails_begin", rails));
  const stepper::HomingInfo info = rails.front()->GetHomingInfo();
  std::vector<double> homepos = FillCoord(movepos);
  RETURN_IF_ERROR(SetStartPosition(forcepos));
  const std::vector<stepper::Endstop> endstops = RailEndstops(rails);
  auto hmove = TRY(HomingMove::New(*printer_, endstops, toolhead_));
  (void)TRY(hmove->Run(homepos, info.Speed));
  // A retract distance of 0 means a single pass. Otherwise hmove is replaced, so the trigger
  // positions recorded below come from the second pass.
  if (info.RetractDist != 0) {
    homepos = TRY(RetractMove(info, forcepos, movepos));
    hmove = TRY(HomingMove::New(*printer_, endstops, toolhead_));
    (void)TRY(hmove->Run(homepos, info.SecondHomingSpeed));
    if (auto name = hmove->CheckNoMovement()) {
      return common::Fail(errors::NewCommandError("Endstop %s still triggered after retract", *name));
    }
  }
  toolhead_->FlushStepGeneration();
  RecordTriggerPositions(*hmove);
  // Must come before the event, so that only adjustments made by its listeners are applied.
  adjust_pos_.clear();
  RETURN_IF_ERROR(SendRailsEvent("homing:home_rails_end", rails));
  const bool adjusted = std::any_of(adjust_pos_.begin(), adjust_pos_.end(), [](const auto& kv) { return kv.second != 0; });
  if (!adjusted) return common::Ok();
  std::vector<double> thpos = toolhead_->GetPosition();
  auto kin = toolhead_->GetKinematics();
  std::map<std::string, double> spos;
  // Every kinematic stepper is included, not just those of the homed rails, because the position
  // is solved from the full set. A stepper commanded at 100 with an adjustment of 0.5 enters as
  // 100.5; one without an adjustment enters unchanged.
  for (const auto& s : kin->GetSteppers()) {
    auto it = adjust_pos_.find(s->GetName());
    spos[s->GetName()] = s->GetCommandedPosition() + (it != adjust_pos_.end() ? it->second : 0.0);
  }
  const std::vector<double> cart = kin->CalcPosition(spos);
  // Only axes that were forced take the solved value. An undetermined value is an error for those
  // and is ignored for the others.
  for (int axis = 0; axis < 3; ++axis) {
    if (!forcepos.Has(axis)) continue;
    const auto i = static_cast<std::size_t>(axis);
    if (i >= cart.size() || std::isnan(cart[i])) {
      return common::Fail(errors::NewCommandError("Cannot determine position of toolhead on axis %s after homing",
                                                  std::string(1, "xyz"[axis])));
    }
    if (i < thpos.size()) thpos[i] = cart[i];
  }
  return toolhead_->SetPosition(thpos);
}

common::Status Homing::DoHomeZViaProbe(const std::vector<RailPtr>& rails, const OptCoord& forcepos,
                                       const OptCoord& movepos) {
  if (movepos.Has(0) || movepos.Has(1)) {
    return common::Fail(errors::NewCommandError("Can only home Z with probe:z_virtual_endstop"));
  }
  const stepper::HomingInfo info = rails.front()->GetHomingInfo();
  auto obj = TRY(printer_->LookupObject("probe"));
  auto* probe = dynamic_cast<ProbeSessionStarter*>(obj.get());
  if (probe == nullptr) return common::Fail(errors::NewConfigError("Internal error: probe object has wrong type"));
  gcode::GCodeCommand gcmd = TRY(CreateProbeGcmd(*printer_, 1, info.Speed));
  // One session spans both passes; ProbingHome pulls its result after each, so the second pass
  // does not see the first one's.
  ProbeSessionPtr session = TRY(probe->StartProbeSession(gcmd));
  RETURN_IF_ERROR(SetStartPosition(forcepos));
  RETURN_IF_ERROR(ProbingHome(*session, 1, info.Speed));
  if (info.RetractDist != 0) {
    (void)TRY(RetractMove(info, forcepos, movepos));
    RETURN_IF_ERROR(ProbingHome(*session, 2, info.SecondHomingSpeed));
  }
  return session->EndProbeSession();
}

common::Status Homing::ProbingHome(ProbeSession& session, int attempt, double speed) {
  gcode::GCodeCommand gcmd = TRY(CreateProbeGcmd(*printer_, attempt, speed));
  RETURN_IF_ERROR(session.RunProbe(gcmd));
  const std::vector<ProbeResultPtr> results = session.PullProbedResults();
  if (results.empty()) return common::Fail(errors::NewCommandError("Probe returned no results"));
  std::vector<double> pos = toolhead_->GetPosition();
  if (pos.size() < 3) return common::Fail(errors::NewCommandError("Internal error: toolhead position has wrong length"));
  // Shifts Z so that the measured bed height becomes zero: a tool head at 3.2 with a bed height of
  // 1.2 is set to 2.0.
  pos[2] -= results.front()->GetBedZ();
  return toolhead_->SetPosition(pos);
}

// Unlike homing, this forces no start position and applies no stepper adjustments. The probe
// position and retract are stored before the closing event, so its listeners can read them.
common::Result<bool> Homing::ProbeRails(const std::vector<RailPtr>& rails, const OptCoord& target,
                                        std::optional<double> speed,
                                        const std::optional<std::vector<std::string>>& stepper_names,
                                        double retract_dist, std::optional<double> retract_speed) {
  RETURN_IF_ERROR(SendRailsEvent("homing:home_rails_begin", rails));
  const std::vector<double> homepos = FillCoord(target);
  const std::vector<stepper::Endstop> endstops = RailEndstops(rails);
  const double probe_speed = speed ? *speed : rails.front()->GetHomingInfo().Speed;
  auto hmove = TRY(HomingMove::New(*printer_, endstops, toolhead_));
  HomingMoveOptions opts;
  opts.ProbePos = true;
  opts.Triggered = true;
  opts.CheckTriggered = false;
  opts.Retract = retract_dist;
  opts.RetractSpeed = retract_speed;
  probe_position_ = TRY(hmove->Run(homepos, probe_speed, opts));
  probe_retract_ = hmove->RetractDistance();
  // A stepper that did not move yields false here, where DoHomeRails would fail; the closing event
  // is still sent.
  const bool moved = !hmove->CheckNoMovement(stepper_names).has_value();
  toolhead_->FlushStepGeneration();
  RecordTriggerPositions(*hmove);
  RETURN_IF_ERROR(SendRailsEvent("homing:home_rails_end", rails));
  return moved;
}

}  // namespace zelto::homing
