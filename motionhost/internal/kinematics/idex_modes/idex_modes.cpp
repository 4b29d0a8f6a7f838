/*
 * Lets several carriages share an axis by giving each one a scale and an offset, so that its
 * physical position is Offset + Scale * toolhead coordinate and a scale of 0 parks it.
 * DualCarriages::New wraps the steppers of all rails and registers the G-code commands. Those
 * commands change modes through ActivateDCMode and ToggleActiveDCRail, which flush pending steps,
 * rewrite the transforms without moving a carriage, and pass new axis limits to the kinematics.
 * Homing and state restore are built from the same two calls.
 */
#include "motionhost/internal/kinematics/idex_modes/idex_modes.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <set>

#include "common/format.h"
#include "motionhost/internal/configfile/printer_config.h"
#include "motionhost/internal/errors/errors.h"
#include "motionhost/internal/gcode/dispatch.h"
#include "motionhost/internal/logging/logging.h"
#include "motionhost/internal/reactor/reactor.h"
#include "motionhost/internal/stepper/rail.h"
#include "motionhost/internal/stepper/stepper.h"

namespace zelto::kinematics::idex_modes {

namespace {

// Stands for "no limit" in GetKinRange until a carriage narrows the range.
constexpr double kRangeLimit = 10000000000.0;
// The gap kept between two carriages whose ranges share an end, so that the ranges give
// them no safe distance: two carriages never stand in one place.
constexpr double kMinDerivedSafeDistance = 1.0;

// A warning of the configuration, in the "configfile" object's status and the log.
void ConfigWarning(configfile::Printer* printer, const std::string& message) {
  if (auto pc = printer->LookupAs<configfile::PrinterConfig>("configfile")) return pc->RuntimeWarning(message);
  logging::Warningf("%s", message);
}
const value::Value kNoValue;

// The index must be 0 to 2. The letter is lower case, which the search in homed_axes depends on.
char AxisLetter(int axis) { return "xyz"[axis]; }

void SetAxis(Coord& c, int axis, double v) {
  switch (axis) {
    case 0: c.x = v; break;
    case 1: c.y = v; break;
    case 2: c.z = v; break;
    default: c.e = v; break;
  }
}

// A decimal integer filling the whole text (a sign allowed).
std::optional<long long> ParseIndex(std::string_view text) {
  // std::from_chars accepts a minus sign but not a plus, so the plus is removed by hand.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  long long v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // The end check refuses trailing characters, so "1.0" and "1 " give nothing; a number too large
  // for long long fails through ec.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

std::string Trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return std::string(s);
}

}  // namespace

const std::string& DualCarriagesRail::GetName() const { return Rail->GetName(); }

// Copies Scale and Offset to the wrapper of every stepper on the rail. Changing the two fields has
// no effect on step generation until this runs, so each method that edits them calls it.
void DualCarriagesRail::ApplyTransform() {
  const char letter = AxisLetter(Axis);
  for (const auto& sk : sks) chelper::DualCarriageSetTransform(sk, letter, Scale, Offset);
  printer->SendEvent("dual_carriage:update_kinematics");
}

// Switches the mode without moving the carriage. The physical position is computed with the old
// transform, then Offset is chosen so that the new scale maps `position` to the same place. A
// carriage parked at 250 and set to MIRROR with the toolhead at 50 gets Scale -1 and Offset 300;
// when the toolhead goes to 60, the carriage goes to 240. `old_position` is needed only when the
// toolhead coordinate is about to change along with the mode.
void DualCarriagesRail::Activate(std::string_view mode, const Coord& position, std::optional<Coord> old_position) {
  const Coord& old = old_position ? *old_position : position;
  // Must be read before Scale and Offset are overwritten.
  const double physical = Offset + Scale * CoordAxis(old, Axis);
  Scale = mode == kMirror ? -1.0 : 1.0;
  Offset = physical - Scale * CoordAxis(position, Axis);
  ApplyTransform();
  Mode = std::string(mode);
}

void DualCarriagesRail::Inactivate(const Coord& position) {
  // Folds the current position into Offset while Scale is still the old one. With Offset 300,
  // Scale -1 and the toolhead at 60, the carriage is frozen at 240. Repeating the call changes
  // nothing, since Scale is then 0.
  Offset += CoordAxis(position, Axis) * Scale;
  Scale = 0.0;
  ApplyTransform();
  Mode = std::string(kInactive);
}

// Changes how far the carriage travels per toolhead millimetre but keeps its direction (the sign
// of Scale) and its present place. Used by RestoreDualCarriageState right after Activate, which
// only sets scales of 1 or -1.
void DualCarriagesRail::OverrideAxisScaling(double new_scale, const Coord& position) {
  const double physical = Offset + Scale * CoordAxis(position, Axis);
  Scale = std::copysign(std::fabs(new_scale), Scale);
  Offset = physical - Scale * CoordAxis(position, Axis);
  ApplyTransform();
}

// The four vectors run in parallel, one entry per primary rail; an entry of `dual_rails` may be
// null and one of `safe_dist` may be unset.
common::Result<std::shared_ptr<DualCarriages>> DualCarriages::New(
    configfile::Printer* printer, ToolHeadPtr toolhead, const std::vector<RailPtr>& primary_rails, const std::vector<RailPtr>& dual_rails,
    const std::vector<int>& axes, const std::vector<std::optional<double>>& safe_dist) {
  std::shared_ptr<DualCarriages> dc(new DualCarriages(printer));
  dc->toolhead_ = std::move(toolhead);
  // Must come before wrappers_of is used: from here on GetStepperKinematics returns the
  // dual-carriage wrapper, which is the record the transforms have to be set on.
  RETURN_IF_ERROR(dc->InitSteppers(primary_rails, dual_rails));
  const auto wrappers_of = [&](const RailPtr& rail) {
    std::vector<chelper::StepperKinematics> out;
    for (const auto& s : rail->GetSteppers()) out.push_back(s->GetStepperKinematics());
    return out;
  };
  std::set<int> primary_axes;
  for (std::size_t i = 0; i < primary_rails.size(); ++i) {
    std::optional<double> sd = safe_dist[i];
    const RailPtr& dual = dual_rails[i];
    if (dual && !sd) {
      const auto [pmin, pmax] = primary_rails[i]->GetRange();
      const auto [dmin, dmax] = dual->GetRange();
      // The smaller offset between matching ends of the two ranges. Ranges of 0 to 300 and 40 to
      // 330 give min(40, 30) = 30. A configured distance skips this block, even when it is 0.
      sd = std::min(std::fabs(pmin - dmin), std::fabs(pmax - dmax));
      if (*sd == 0.0) {
        sd = kMinDerivedSafeDistance;
        ConfigWarning(printer, common::Sprintf("The ranges of %s and %s give the carriages no safe distance: "
                                               "%.1f mm is kept between them; set 'safe_distance' in section '%s'",
                                               primary_rails[i]->GetName(), dual->GetName(), *sd, dual->GetName()));
      }
    }
    auto p = std::make_shared<DualCarriagesRail>();
    p->printer = printer;
    p->Rail = primary_rails[i];
    p->DualRail = dual;
    p->sks = wrappers_of(p->Rail);
    p->Axis = axes[i];
    p->SafeDist = sd;
    // Only the first rail listed for an axis starts as PRIMARY, so an axis never begins with two
    // of them.
    if (primary_axes.insert(axes[i]).second) {
      p->Mode = std::string(kPrimary);
      p->Scale = 1.0;
    }
    dc->primary_rails_.push_back(p);
    DCRailPtr d;
    if (dual) {
      d = std::make_shared<DualCarriagesRail>();
      d->printer = printer;
      d->Rail = dual;
      d->DualRail = primary_rails[i];
      d->sks = wrappers_of(dual);
      d->Axis = axes[i];
      d->SafeDist = sd;
    }
    // Pushed even when null, so that an index means the same pair in both lists.
    dc->dual_rails_.push_back(d);
  }
  // Primaries go in before second carriages. GetStatus and Home depend on this order in dc_rails_.
  for (const auto& list : {&dc->primary_rails_, &dc->dual_rails_}) {
    for (const auto& c : *list) {
      if (!c) continue;
      dc->dc_rails_.push_back(c);
      dc->dc_rail_map_[c->Rail->GetShortName()] = c;
    }
  }
  dc->axes_.assign(primary_axes.begin(), primary_axes.end());

  RETURN_IF_ERROR(printer->AddObject("dual_carriage", dc));
  // The handler holds a weak reference, so it does not keep the object alive and does nothing once
  // the object is gone.
  std::weak_ptr<DualCarriages> weak = dc;
  printer->RegisterEventHandler("zelto:ready", [weak](std::span<const value::Value>) -> common::Result<value::Value> {
    if (auto self = weak.lock()) {
      // Sends the starting transforms to the wrappers, as the loop above only filled in the
      // fields.
      for (const auto& c : self->dc_rails_) c->ApplyTransform();
    }
    return kNoValue;
  });
  auto gcode_obj = TRY(printer->LookupObject("gcode"));
  auto* gcode = dynamic_cast<gcode::GCodeDispatch*>(gcode_obj.get());
  if (gcode == nullptr) return common::Fail(errors::NewConfigError("Internal error: gcode object has wrong type"));
  // The command handlers keep a plain pointer, so this object must live as long as the commands
  // can be run.
  DualCarriages* raw = dc.get();
  RETURN_IF_ERROR(gcode->RegisterCommand(
      "SET_DUAL_CARRIAGE", [raw](gcode::GCodeCommand& g) { return raw->CmdSetDualCarriage(g); },
      {gcode::Desc("Configure the dual carriages mode")}));
  RETURN_IF_ERROR(gcode->RegisterCommand(
      "SAVE_DUAL_CARRIAGE_STATE", [raw](gcode::GCodeCommand& g) { return raw->CmdSaveDualCarriageState(g); },
      {gcode::Desc("Save dual carriages modes and positions")}));
  RETURN_IF_ERROR(gcode->RegisterCommand(
      "RESTORE_DUAL_CARRIAGE_STATE", [raw](gcode::GCodeCommand& g) { return raw->CmdRestoreDualCarriageState(g); },
      {gcode::Desc("Restore dual carriages modes and positions")}));
  return dc;
}

// The wrappers belong to this object, so a stepper must not generate steps through one after this
// point. The wrapped originals are not freed here.
DualCarriages::~DualCarriages() {
  for (auto& sk : dc_stepper_kinematics_) sk.Free();
}

common::Status DualCarriages::InitSteppers(const std::vector<RailPtr>& primary_rails,
                                           const std::vector<RailPtr>& dual_rails) {
  std::vector<StepperPtr> steppers;
  for (const auto& list : {&primary_rails, &dual_rails}) {
    for (const auto& rail : *list) {
      if (!rail) continue;
      const auto rs = rail->GetSteppers();
      if (rs.empty()) {
        return common::Fail(
            errors::NewConfigError("At least one stepper must be associated with carriage: %s", rail->GetName()));
      }
      for (const auto& s : rs) {
        // A stepper may belong to more than one rail. Listing it once keeps it from being wrapped
        // twice, which would apply a transform on top of another.
        if (std::find(steppers.begin(), steppers.end(), s) == steppers.end()) steppers.push_back(s);
      }
    }
  }
  for (const auto& s : steppers) {
    chelper::StepperKinematics wrapper = chelper::DualCarriageAlloc();
    if (!wrapper) return common::Fail(errors::NewConfigError("Out of memory for the carriage of %s", s->GetName()));
    const chelper::StepperKinematics orig = s->GetStepperKinematics();
    chelper::DualCarriageSetSk(wrapper, orig);
    // Stored before anything else can fail, so that the destructor frees the wrappers already made
    // if a later allocation returns nothing.
    dc_stepper_kinematics_.push_back(wrapper);
    orig_stepper_kinematics_.push_back(orig);
    s->SetStepperKinematics(wrapper);
  }
  return common::Ok();
}

RailPtr DualCarriages::GetPrimaryRail(int axis) const {
  for (const auto& c : dc_rails_) {
    if (c->Mode == kPrimary && c->Axis == axis) return c->Rail;
  }
  return nullptr;
}

DCRailPtr DualCarriages::GetDCRailWrapper(const RailPtr& rail) const {
  for (const auto& c : dc_rails_) {
    if (c->Rail == rail) return c;
  }
  return nullptr;
}

std::pair<double, double> DualCarriages::GetTransform(const RailPtr& rail) const {
  const auto c = GetDCRailWrapper(rail);
  // An unknown rail gets scale 0, the same as a parked carriage.
  return c ? std::pair{c->Scale, c->Offset} : std::pair{0.0, 0.0};
}

bool DualCarriages::IsActive(const RailPtr& rail) const {
  const auto c = GetDCRailWrapper(rail);
  return c && c->IsActive();
}

common::Result<ToolHeadPtr> DualCarriages::LookupToolHead() const {
  // The toolhead may be absent at construction; it is then looked up by name on each call and not
  // cached.
  if (toolhead_) return toolhead_;
  auto obj = TRY(printer_->LookupObject("toolhead"));
  auto th = std::dynamic_pointer_cast<ToolHead>(obj);
  if (!th) return common::Fail(errors::NewConfigError("Internal error: toolhead object has wrong type"));
  return th;
}

// The kinematics keeps ownership of the returned pointer, so it is valid only as long as the
// toolhead's kinematics is.
common::Result<LimitUpdater*> DualCarriages::LimitUpdaterOf(const ToolHeadPtr& toolhead) const {
  auto* updater = dynamic_cast<LimitUpdater*>(toolhead->GetKinematics().get());
  if (updater == nullptr) {
    return common::Fail(
        errors::NewConfigError("Internal error: kinematics object does not support dual carriage limits"));
  }
  return updater;
}

// Tells which carriage sits on the higher side of the axis: 1 when it is `first`, -1 when it is
// `second`, 0 for the same object. Carriages homing to opposite ends are ordered by direction,
// those homing to the same end by endstop position.
int DualCarriages::GetDCOrder(const DualCarriagesRail& first, const DualCarriagesRail& second) {
  if (&first == &second) return 0;
  const auto a = first.Rail->GetHomingInfo();
  const auto b = second.Rail->GetHomingInfo();
  if (a.PositiveDir != b.PositiveDir) return a.PositiveDir ? 1 : -1;
  return a.PositionEndstop > b.PositionEndstop ? 1 : -1;
}

// Computes how far the toolhead coordinate, not a carriage, may go on `axis`. Each active carriage
// turns its own travel and its distance to its partner into toolhead terms, and the result is the
// intersection of them all. It depends on where the carriages are now, so it has to be computed
// again after each mode change.
std::pair<double, double> DualCarriages::GetKinRange(ToolHead& toolhead, int axis) const {
  const Coord pos = toolhead.GetPosition();
  const double x = CoordAxis(pos, axis);
  double range_min = -kRangeLimit, range_max = kRangeLimit;
  for (const auto& c : dc_rails_) {
    if (c->Axis != axis) continue;
    // dcs[0] is the carriage itself and dcs[1], if there is one, its partner; `a` holds their
    // physical positions in the same order.
    std::vector<DCRailPtr> dcs = {c};
    for (const auto& d : dc_rails_) {
      if (d->DualRail == c->Rail) dcs.push_back(d);
    }
    std::vector<double> a;
    for (const auto& d : dcs) a.push_back(d->GetAxisPosition(pos));
    if (!c->IsActive()) continue;
    const auto [lo, hi] = c->Rail->GetRange();
    if (c->Mode == kPrimary) {
      range_min = std::max(range_min, lo);
      range_max = std::min(range_max, hi);
    } else if (c->Mode == kCopy) {
      // A copy moves with the toolhead at a fixed distance. At 150 with the toolhead at 50 and a
      // range of 0 to 300, it allows -100 to 200.
      range_min = std::max(range_min, x + lo - a[0]);
      range_max = std::min(range_max, x + hi - a[0]);
    } else if (c->Mode == kMirror) {
      // A mirror moves against the toolhead, so its upper end limits the toolhead's minimum and
      // its lower end the maximum.
      range_min = std::max(range_min, x + a[0] - hi);
      range_max = std::min(range_max, x + a[0] - lo);
    }
    // The carriages never pass each other: a safe distance of 0 still keeps their order.
    if (dcs.size() < 2) continue;
    const double safe = c->SafeDist.value_or(0.0);
    const std::string_view m0 = dcs[0]->Mode, m1 = dcs[1]->Mode;
    // Carriages that move together (same mode, or one copying the primary) keep their
    // distance by themselves.
    if (m0 == m1 || (m0 == kPrimary && m1 == kCopy) || (m0 == kCopy && m1 == kPrimary)) continue;
    const int order = GetDCOrder(*dcs[0], *dcs[1]);
    // The signed travel left to this carriage before the safe distance is reached. A primary at 50
    // on the low side, a mirror at 250 and a safe distance of 40 leave 250 - 50 - 40 = 160. Halved
    // because both move, that is 80, so the toolhead may reach 130; the mirror is then at 170,
    // exactly 40 away.
    double gap = order > 0 ? a[1] - a[0] + safe : a[1] - a[0] - safe;
    // Both carriages close the distance when the partner moves too.
    if (dcs[1]->IsActive()) gap *= 0.5;
    if (m0 == kPrimary || m0 == kCopy) {
      if (order > 0) {
        range_min = std::max(range_min, x + gap);
      } else {
        range_max = std::min(range_max, x + gap);
      }
    } else if (order > 0) {
      // What remains here is a mirror. It moves opposite to the toolhead, so both the sign of the
      // gap and the side it limits are reversed.
      range_max = std::min(range_max, x - gap);
    } else {
      range_min = std::max(range_min, x - gap);
    }
  }
  // Contradicting limits hold the axis where it is until a mode allows motion.
  if (range_min > range_max) return {range_min, range_min};
  return {range_min, range_max};
}

// Makes `target` the only active carriage of its axis and its physical position the toolhead
// coordinate, without moving a motor. The limits set at the end are the rail's full range and
// ignore the partner; ActivateDCMode narrows them afterwards, while Home and the restore move work
// with the full range.
common::Status DualCarriages::ToggleActiveDCRail(const DCRailPtr& target) {
  auto toolhead = TRY(LookupToolHead());
  // Moves already queued must become steps under the old transforms.
  toolhead->FlushStepGeneration();
  const Coord pos = toolhead->GetPosition();
  for (const auto& c : dc_rails_) {
    // Parks the others with the old toolhead coordinate, before SetPosition below changes it.
    if (c != target && c->Axis == target->Axis && c->IsActive()) c->Inactivate(pos);
  }
  if (target->Mode != kPrimary) {
    Coord newpos = pos;
    SetAxis(newpos, target->Axis, target->GetAxisPosition(pos));
    // Both positions are passed because the coordinate itself changes. A copy at 150 with the
    // toolhead at 50 makes the new coordinate 150, and the carriage stays at 150.
    target->Activate(kPrimary, newpos, pos);
    toolhead->SetPosition(newpos, "");
  }
  auto* updater = TRY(LimitUpdaterOf(toolhead));
  updater->UpdateLimits(target->Axis, target->Rail->GetRange());
  return common::Ok();
}

// `mode` must already be one of the upper-case mode names: Activate treats whatever is not MIRROR
// as scale 1. COPY and MIRROR take the current toolhead position as their reference, so the
// primary has to be in place first.
common::Status DualCarriages::ActivateDCMode(const DCRailPtr& target, std::string_view mode) {
  auto toolhead = TRY(LookupToolHead());
  toolhead->FlushStepGeneration();
  if (mode == kPrimary) {
    RETURN_IF_ERROR(ToggleActiveDCRail(target));
  } else if (mode == kInactive) {
    target->Inactivate(toolhead->GetPosition());
  } else {
    target->Activate(mode, toolhead->GetPosition());
  }
  auto* updater = TRY(LimitUpdaterOf(toolhead));
  // Replaces the full range that ToggleActiveDCRail set for a new primary.
  updater->UpdateLimits(target->Axis, GetKinRange(*toolhead, target->Axis));
  return common::Ok();
}

// Homes the carriages of one axis one at a time, each as the only active one, and finishes with
// the first primary rail as PRIMARY. The modes in use before homing are not brought back.
common::Status DualCarriages::Home(HomingState& homing_state, int axis) {
  auto toolhead = TRY(LookupToolHead());
  auto kin = toolhead->GetKinematics();
  std::vector<DCRailPtr> homing_rails;
  for (const auto& p : primary_rails_) {
    if (p->Axis == axis) homing_rails.push_back(p);
  }
  if (homing_rails.empty()) {
    return common::Fail(errors::NewConfigError("Internal error: no primary carriage for axis %d", axis));
  }
  for (const auto& p : homing_rails) {
    std::vector<DCRailPtr> dcs;
    for (const auto& c : dc_rails_) {
      if (c->Rail == p->Rail || c->DualRail == p->Rail) dcs.push_back(c);
    }
    // Same homing end: the carriage nearer to it first; opposite ends: the primary first.
    if (dcs.size() >= 2 && (GetDCOrder(*dcs[0], *dcs[1]) > 0) != dcs[0]->Rail->GetHomingInfo().PositiveDir) {
      std::swap(dcs[0], dcs[1]);
    }
    for (const auto& d : dcs) {
      // Parks the partner and gives this carriage its full range, so the homing move drives it
      // alone.
      RETURN_IF_ERROR(ToggleActiveDCRail(d));
      auto* homer = dynamic_cast<AxisHomer*>(kin.get());
      if (homer == nullptr) {
        return common::Fail(errors::NewConfigError("Internal error: kinematics object does not support home_axis"));
      }
      RETURN_IF_ERROR(homer->HomeAxis(homing_state, d->Axis, d->Rail));
    }
  }
  return ActivateDCMode(homing_rails.front(), kPrimary);
}

value::Value DualCarriages::GetStatus(double) {
  value::Map carriages;
  for (const auto& c : dc_rails_) carriages.Set(c->GetName(), c->Mode);
  value::Map status;
  status.Set("carriages", std::move(carriages));
  // The numbered entries exist only for exactly two carriages; the hybrid kinematics reads
  // "carriage_1" to find out which motor drives X.
  if (dc_rails_.size() == 2) {
    status.Set("carriage_0", dc_rails_[0]->Mode);
    status.Set("carriage_1", dc_rails_[1]->Mode);
  }
  return status;
}

// Tries the rail's short name first, then, with exactly two carriages, the index 0 or 1. A
// carriage whose name is a number is therefore found by name.
common::Result<DCRailPtr> DualCarriages::CarriageOf(const std::string& value) const {
  auto it = dc_rail_map_.find(value);
  if (it != dc_rail_map_.end()) return it->second;
  DCRailPtr found;
  if (dc_rails_.size() == 2) {
    if (const auto index = ParseIndex(Trim(value))) {
      if (*index != 0 && *index != 1) {
        return common::Fail(errors::NewCommandError("Invalid CARRIAGE=%d index", *index));
      }
      found = *index == 0 ? primary_rails_.front() : dual_rails_.front();
    }
  }
  // Also catches index 1 when the first pair has no second carriage and the stored entry is null.
  if (!found) return common::Fail(errors::NewCommandError("Invalid CARRIAGE=%s specified", value));
  return found;
}

common::Status DualCarriages::CmdSetDualCarriage(gcode::GCodeCommand& gcmd) {
  const auto carriage_text = gcmd.GetOptional("CARRIAGE");
  if (!carriage_text) return common::Fail(errors::NewCommandError("CARRIAGE must be specified"));
  auto target = TRY(CarriageOf(*carriage_text));
  std::string mode = gcmd.GetDefault("MODE", kPrimary);
  for (char& ch : mode) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  if (std::find(kModes.begin(), kModes.end(), mode) == kModes.end()) {
    return common::Fail(errors::NewCommandError("Invalid mode=%s specified", mode));
  }
  const std::string letter(1, AxisLetter(target->Axis));
  if (mode == kCopy || mode == kMirror) {
    const RailPtr primary = GetPrimaryRail(target->Axis);
    // Copy and mirror need another carriage to follow. Changing the primary itself would leave the
    // axis without one.
    if (!primary || primary == target->Rail) {
      return common::Fail(errors::NewCommandError("Must activate another carriage as PRIMARY first"));
    }
    const double now = printer_->GetReactor()->Monotonic();
    auto toolhead = TRY(LookupToolHead());
    const value::Map status = toolhead->GetKinematics()->GetStatus(now);
    const value::Value* homed = status.Find("homed_axes");
    const std::string homed_axes = homed != nullptr && homed->IsText() ? homed->AsText() : "";
    if (homed_axes.find(letter) == std::string::npos) {
      return common::Fail(errors::NewCommandError("Axis %s must be homed prior to enabling mode=%s",
                                                  std::string(1, static_cast<char>(std::toupper(letter[0]))), mode));
    }
  }
  if (mode == kInactive) {
    std::vector<DCRailPtr> active;
    for (const auto& c : dc_rails_) {
      if (c->Axis == target->Axis && c->IsActive()) active.push_back(c);
    }
    // Only the last active carriage is refused; asking to deactivate one that is already parked is
    // accepted and changes nothing.
    if (active.size() == 1 && active.front() == target) {
      return common::Fail(errors::NewCommandError("Cannot deactivate the only active carriage for axis %s",
                                                  std::string(1, static_cast<char>(std::toupper(letter[0])))));
    }
  }
  return ActivateDCMode(target, mode);
}

common::Result<SavedState> DualCarriages::SaveDualCarriageState() {
  auto toolhead = TRY(LookupToolHead());
  const Coord pos = toolhead->GetPosition();
  SavedState state;
  for (const auto& c : dc_rails_) {
    state.carriage_modes[c->GetName()] = c->Mode;
    // Physical positions, whatever the mode, so that a carriage can be sent back even if its mode
    // has changed since.
    state.carriage_positions[c->GetName()] = c->GetAxisPosition(pos);
  }
  state.toolhead_position = pos;
  return state;
}

// With a non-zero `move`, first drives the carriages back to their saved places in one combined
// move; otherwise they stay where they are. In both cases the saved modes are then set up again. A
// `move_speed` of 0 selects the lowest homing speed among the carriages.
common::Status DualCarriages::RestoreDualCarriageState(const SavedState& state, std::int64_t move,
                                                       double move_speed) {
  auto toolhead = TRY(LookupToolHead());
  toolhead->FlushStepGeneration();
  Coord move_pos = toolhead->GetPosition();
  const std::vector<DCRailPtr> dcs = dc_rails_;
  const auto saved_position = [&](const DCRailPtr& c) {
    auto it = state.carriage_positions.find(c->GetName());
    return it == state.carriage_positions.end() ? 0.0 : it->second;
  };
  if (move != 0) {
    double speed = 99999999.0;
    std::vector<Coord> cur;
    for (const auto& c : dcs) {
      // Activating each carriage in turn makes the toolhead coordinate equal to its position,
      // which is how `cur` gets the starting points.
      RETURN_IF_ERROR(ToggleActiveDCRail(c));
      speed = std::min(speed, c->Rail->GetHomingInfo().Speed);
      cur.push_back(toolhead->GetPosition());
    }
    std::vector<double> dl;
    for (std::size_t i = 0; i < dcs.size(); ++i) dl.push_back(saved_position(dcs[i]) - CoordAxis(cur[i], dcs[i]->Axis));
    for (int axis : axes_) {
      std::vector<std::size_t> idx;
      for (std::size_t i = 0; i < dcs.size(); ++i) {
        if (dcs[i]->Axis == axis) idx.push_back(i);
      }
      if (idx.empty()) continue;
      std::size_t k = idx.front();
      for (std::size_t i : idx) {
        if (std::fabs(dl[i]) > std::fabs(dl[k])) k = i;
      }
      // The carriage with the longest way leads; the others follow it in proportion,
      // so all of them arrive together.
      RETURN_IF_ERROR(ToggleActiveDCRail(dcs[k]));
      SetAxis(move_pos, axis, saved_position(dcs[k]));
      for (std::size_t j : idx) {
        // A carriage with practically no way to go stays parked, which also keeps the division
        // below away from zero.
        if (j == k || std::min(std::fabs(dl[k]), std::fabs(dl[j])) < 0.000000001) continue;
        // With the leader going from 0 to 100 and the other from 300 to 250, the distances are 100
        // and -50. The signs differ, so it mirrors with scale -0.5 and offset 300, and reaches 250
        // when the leader reaches 100.
        dcs[j]->Activate(dl[k] * dl[j] > 0 ? kCopy : kMirror, cur[k]);
        dcs[j]->OverrideAxisScaling(std::fabs(dl[j] / dl[k]), cur[k]);
      }
    }
    toolhead->ManualMove(move_pos, move_speed != 0 ? move_speed : speed);
    // The proportional scales must stay in force until the steps of this move are generated.
    toolhead->FlushStepGeneration();
  }
  // With every carriage parked at its physical position, the toolhead coordinate can be set to the
  // saved one without moving any of them.
  for (const auto& c : dcs) c->Inactivate(move_pos);
  for (int axis : axes_) SetAxis(move_pos, axis, CoordAxis(state.toolhead_position, axis));
  toolhead->SetPosition(move_pos, "");
  const auto saved_mode = [&](const DCRailPtr& c) {
    auto it = state.carriage_modes.find(c->GetName());
    return it == state.carriage_modes.end() ? std::string(kInactive) : it->second;
  };
  // Primaries come first because activating one parks the other carriages of its axis and changes
  // the toolhead coordinate. A copy or mirror set up earlier would be undone.
  for (const auto& c : dcs) {
    if (saved_mode(c) == kPrimary) RETURN_IF_ERROR(ActivateDCMode(c, kPrimary));
  }
  for (const auto& c : dcs) {
    if (saved_mode(c) != kPrimary) RETURN_IF_ERROR(ActivateDCMode(c, saved_mode(c)));
  }
  return common::Ok();
}

common::Status DualCarriages::CmdSaveDualCarriageState(gcode::GCodeCommand& gcmd) {
  const std::string name = gcmd.GetDefault("NAME", "default");
  // Saving under a name already in use replaces the earlier state.
  saved_states_[name] = TRY(SaveDualCarriageState());
  return common::Ok();
}

common::Status DualCarriages::CmdRestoreDualCarriageState(gcode::GCodeCommand& gcmd) {
  const std::string name = gcmd.GetDefault("NAME", "default");
  auto it = saved_states_.find(name);
  if (it == saved_states_.end()) return common::Fail(errors::NewCommandError("Unknown DUAL_CARRIAGE state: %s", name));
  // A given speed must be above 0, so 0 can only mean that the parameter was left out.
  const double move_speed = TRY(gcmd.GetFloatDefault("MOVE_SPEED", 0.0, {gcode::Above(0.0)}));
  const std::int64_t move = TRY(gcmd.GetIntDefault("MOVE", 1));
  return RestoreDualCarriageState(it->second, move, move_speed);
}

}  // namespace zelto::kinematics::idex_modes
