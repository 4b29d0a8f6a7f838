/*
 * Builds the model from the configured carriages and steppers, then uses the matrix of stepper
 * weights for checks, position recovery and homing. Construction runs in a fixed order: carriages,
 * steppers that attach to them, the dual-carriage controller, and last the limits, which read the
 * finished rails. GetKinematicsCoeffs is the shared source: CheckKinematics tests its matrix and
 * CalcPosition inverts it, both with the transforms the controller holds at that moment. Making
 * another carriage active therefore changes the matrix, which is why the check over combinations
 * switches the controller first. SET_STEPPER_CARRIAGES changes the weights of one stepper at run
 * time and repeats the checks.
 */
#include "motionhost/internal/kinematics/generic_cartesian/generic_cartesian.h"

#include <algorithm>
#include <cctype>
#include <limits>
#include <set>

#include "common/format.h"
#include "motionhost/internal/errors/errors.h"
#include "motionhost/internal/gcode/dispatch.h"
#include "motionhost/internal/kinematics/cartesian/cartesian.h"
#include "motionhost/internal/mcu/endstop.h"
#include "motionhost/internal/stepper/rail.h"

namespace zelto::kinematics::generic_cartesian {

namespace {

// Two makers of the same shape let one check fail as a configuration error while loading and as a
// command error later. The message passes through "%s" so that a percent sign in a user's text is
// not read as a format.
common::Error ConfigReport(const std::string& message) { return errors::NewConfigError("%s", message); }
common::Error CommandReport(const std::string& message) { return errors::NewCommandError("%s", message); }

// The separator is added only once there is output: "a" and "b" give "a, b", and an empty list
// gives an empty string.
std::string Join(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) out += (out.empty() ? "" : ", ") + n;
  return out;
}

// A carriage table entry, refusing a name already taken.
common::Status Register(CarriageTable& table, std::vector<CarriagePtr>& order, const CarriagePtr& c) {
  // emplace leaves an existing entry alone and reports false, so a duplicate fails before the
  // order list is touched and the two containers stay in step.
  if (!table.emplace(c->GetName(), c).second) {
    return common::Fail(errors::NewConfigError("Redefinition of carriage %s", c->GetName()));
  }
  order.push_back(c);
  return common::Ok();
}

// The controller's carriage of the rail, made the primary of its axis or frozen.
void SetCarriage(idex_modes::DualCarriages& dc, const RailPtr& rail, bool active, const Coord& pos) {
  // A rail that the controller has no wrapper for is skipped without an error.
  const auto wrapper = dc.GetDCRailWrapper(rail);
  if (!wrapper) return;
  if (active) {
    wrapper->Activate(idex_modes::kPrimary, pos);
  } else {
    wrapper->Inactivate(pos);
  }
}

}  // namespace

common::Result<std::shared_ptr<GenericCartesianKinematics>> GenericCartesianKinematics::New(
    const ToolHeadPtr& toolhead, const configfile::ConfigWrapper& config) {
  std::shared_ptr<GenericCartesianKinematics> k(new GenericCartesianKinematics());
  k->printer_ = config.GetPrinter();
  k->toolhead_ = toolhead;
  RETURN_IF_ERROR(k->LoadKinematics(config));
  // The steppers exist only after LoadKinematics. All of them get the tool head's one trapq, so
  // that they follow the same moves.
  const chelper::Trapq tq = toolhead->GetTrapq();
  for (const auto& s : k->GetSteppers()) s->SetTrapq(tq);
  // Without dual carriages there is a single matrix to check. With them the check runs inside
  // SetupDualCarriages, once per combination, because the controller must exist before its
  // transforms can be applied.
  if (k->dc_carriages_.empty()) {
    RETURN_IF_ERROR(k->CheckKinematics(ConfigReport));
  } else {
    RETURN_IF_ERROR(k->SetupDualCarriages(toolhead));
  }
  const auto [max_z_velocity, max_z_accel] = TRY(cartesian::ReadZLimits(config, toolhead));
  // The reported range of an axis spans every carriage on it.
  Coord axes_min{}, axes_max{};
  // LoadKinematics has ensured a carriage on each axis, so both start values are replaced. X rails
  // of 0 to 200 and 50 to 300 are reported as 0 to 300. The upper bound starts at minus max()
  // because min() of a double is the smallest positive normal value, not the lowest one.
  for (int axis = 0; axis < 3; ++axis) {
    double lo = std::numeric_limits<double>::max(), hi = -std::numeric_limits<double>::max();
    for (const auto& c : k->carriage_order_) {
      if (c->GetAxis() != axis) continue;
      lo = std::min(lo, c->GetRail()->PositionMin);
      hi = std::max(hi, c->GetRail()->PositionMax);
    }
    (axis == 0 ? axes_min.x : axis == 1 ? axes_min.y : axes_min.z) = lo;
    (axis == 0 ? axes_max.x : axis == 1 ? axes_max.y : axes_max.z) = hi;
  }
  k->limits_ = AxisLimits(axes_min, axes_max, max_z_velocity, max_z_accel);
  auto gcode_obj = TRY(k->printer_->LookupObject("gcode"));
  auto* gcode = dynamic_cast<gcode::GCodeDispatch*>(gcode_obj.get());
  if (gcode == nullptr) return common::Fail(errors::NewConfigError("Internal error: gcode object has wrong type"));
  GenericCartesianKinematics* raw = k.get();
  // The handler captures a bare pointer, which does not keep the model alive, so the model must
  // outlive the use of the command. Registering comes last because a failure in an earlier step
  // destroys the model.
  RETURN_IF_ERROR(gcode->RegisterCommand(
      "SET_STEPPER_CARRIAGES", [raw](gcode::GCodeCommand& g) { return raw->CmdSetStepperCarriages(g); },
      {gcode::Desc("Set stepper carriages")}));
  return k;
}

// Each stage needs the one before it: dual carriages look up their primaries in the filled table,
// extra carriages look up theirs, and steppers may name any of them. Afterwards carriages_ holds
// the carriages with a rail of their own, while all_carriages_ also has the extras, which borrow
// the rail of another carriage.
common::Status GenericCartesianKinematics::LoadKinematics(const configfile::ConfigWrapper& config) {
  for (const auto& section : config.GetPrefixSections("carriage ")) {
    primary_carriages_.push_back(TRY(MainCarriage::New(section)));
  }
  // Exactly one primary carriage per axis is required. Two on Y fail with both names in the
  // message, and none on Z fails with the letter of the axis.
  for (int axis = 0; axis < 3; ++axis) {
    std::vector<std::string> names;
    for (const auto& c : primary_carriages_) {
      if (c->GetAxis() == axis) names.push_back(c->GetName());
    }
    const std::string letter(1, "xyz"[axis]);
    if (names.size() > 1) {
      return common::Fail(
          errors::NewConfigError("Axis '%s' is set for multiple primary carriages (%s)", letter, Join(names)));
    }
    if (names.empty()) return common::Fail(errors::NewConfigError("No carriage defined for axis '%s'", letter));
  }
  for (const auto& section : config.GetPrefixSections("dual_carriage ")) {
    dc_carriages_.push_back(TRY(DualCarriage::New(section)));
  }
  for (const auto& c : primary_carriages_) RETURN_IF_ERROR(Register(carriages_, carriage_order_, c));
  for (const auto& c : dc_carriages_) RETURN_IF_ERROR(Register(carriages_, carriage_order_, c));
  // A separate pass after registration, because a dual carriage may name another dual carriage,
  // even one from a later section.
  for (const auto& c : dc_carriages_) RETURN_IF_ERROR(c->ResolvePrimaryCarriage(carriages_));
  // The copies are taken before the extras are added, so loops over carriage_order_ meet each rail
  // through its own carriage only.
  all_carriages_ = carriages_;
  all_carriage_order_ = carriage_order_;
  std::vector<CarriagePtr> extras;
  for (const auto& section : config.GetPrefixSections("extra_carriage ")) {
    // The lookup table here has no extras in it, so an extra carriage cannot be attached to
    // another extra.
    extras.push_back(TRY(ExtraCarriage::New(section, carriages_)));
  }
  for (const auto& c : extras) RETURN_IF_ERROR(Register(all_carriages_, all_carriage_order_, c));
  for (const auto& section : config.GetPrefixSections("stepper ")) {
    // The order of these sections fixes the row order of the matrix and of the offsets.
    kin_steppers_.push_back(TRY(KinematicStepper::New(section, all_carriages_)));
  }
  RETURN_IF_ERROR(CheckCarriagesReferences());
  return CheckMultiMCUHoming();
}

// Goes through the full list, extras included, and collects the unreferenced names before failing,
// so that one error lists them together.
common::Status GenericCartesianKinematics::CheckCarriagesReferences() const {
  std::set<std::string> referenced;
  for (const auto& s : kin_steppers_) {
    for (const auto& c : s->GetCarriages()) referenced.insert(c->GetName());
  }
  std::vector<std::string> missing;
  for (const auto& c : all_carriage_order_) {
    if (!referenced.contains(c->GetName())) missing.push_back(c->GetName());
  }
  if (missing.empty()) return common::Ok();
  return common::Fail(errors::NewConfigError("Carriage(s) %s must be referenced by some stepper(s)", Join(missing)));
}

// Counts, for each endstop, the distinct MCUs among the steppers that are both on the rail and
// attached to that endstop. Two rail steppers on different MCUs that share one endstop give a
// count of 2 and fail; with an endstop each, both counts are 1 and pass.
common::Status GenericCartesianKinematics::CheckMultiMCUHoming() const {
  for (const auto& c : carriage_order_) {
    const RailPtr rail = c->GetRail();
    std::set<std::string> rail_steppers;
    for (const auto& s : rail->GetSteppers()) rail_steppers.insert(s->GetName());
    for (const auto& e : rail->GetEndstops()) {
      auto* endstop = dynamic_cast<mcu::Endstop*>(e.endstop.get());
      // Only mcu::Endstop is asked for its steppers here, so an endstop of another type is passed
      // over.
      if (endstop == nullptr) continue;
      std::set<const void*> mcus;
      for (const auto& s : endstop->GetSteppers()) {
        if (rail_steppers.contains(s->GetName())) mcus.insert(s->GetMcu());
      }
      if (mcus.size() > 1) {
        return common::Fail(
            errors::NewConfigError("Multi-mcu homing not supported on multi-mcu shared carriage %s", e.Name));
      }
    }
  }
  return common::Ok();
}

// False for every axis until the controller exists, so Home and GetKinematicsCoeffs take the plain
// path on a machine without one.
bool GenericCartesianKinematics::IsDCAxis(int axis) const {
  if (!dc_module_) return false;
  const auto axes = dc_module_->GetAxes();
  return std::find(axes.begin(), axes.end(), axis) != axes.end();
}

common::Status GenericCartesianKinematics::SetupDualCarriages(const ToolHeadPtr& toolhead) {
  std::set<int> dc_axes;
  for (const auto& d : dc_carriages_) dc_axes.insert(d->GetAxis());
  // The entries are the first members of the pairs. A dual carriage with a primary is left out
  // because it appears as that carriage's partner; one without a primary becomes an entry itself.
  std::vector<CarriagePtr> entries;
  for (const auto& p : primary_carriages_) {
    if (dc_axes.contains(p->GetAxis())) entries.push_back(p);
  }
  for (const auto& d : dc_carriages_) {
    if (!d->GetPrimaryCarriage()) entries.push_back(d);
  }
  // These lists run in parallel: index i describes the same entry in each, with a null rail and no
  // safe distance where it has no partner.
  std::vector<RailPtr> primary_rails, dual_rails;
  std::vector<int> axes;
  std::vector<std::optional<double>> safe_dist;
  std::vector<std::pair<CarriagePtr, CarriagePtr>> pairs;
  for (const auto& p : entries) {
    const CarriagePtr d = p->GetDualCarriage();
    primary_rails.push_back(p->GetRail());
    dual_rails.push_back(d ? d->GetRail() : nullptr);
    axes.push_back(p->GetAxis());
    const auto dual = std::dynamic_pointer_cast<DualCarriage>(d);
    safe_dist.push_back(dual ? dual->GetSafeDist() : std::nullopt);
    pairs.emplace_back(p, d);
  }
  // The controller must be stored before the check below, since CheckCombinations and SetCarriage
  // work through dc_module_.
  dc_module_ = TRY(idex_modes::DualCarriages::New(printer_, toolhead, primary_rails, dual_rails, axes, safe_dist));
  const Coord zero{};
  RETURN_IF_ERROR(CheckCombinations(pairs, zero, ConfigReport));
  // The check leaves its last combination active, so the starting state is set after it. The dual
  // carriages are frozen first and the primaries activated second.
  for (const auto& d : dc_carriages_) SetCarriage(*dc_module_, d->GetRail(), false, zero);
  for (const auto& p : primary_carriages_) {
    if (dc_axes.contains(p->GetAxis())) SetCarriage(*dc_module_, p->GetRail(), true, zero);
  }
  return common::Ok();
}

common::Status GenericCartesianKinematics::CheckCombinations(
    const std::vector<std::pair<CarriagePtr, CarriagePtr>>& pairs, const Coord& pos, const ReportFunc& report) {
  // Builds the product of the choices, starting from one empty combination. Pairs (x, u) and (y,
  // v) grow the list to x, u and then to x y, x v, u y, u v. A pair with a null member adds its
  // other member without doubling the list. With no pairs the empty combination remains, so the
  // check still runs once.
  std::vector<std::vector<CarriagePtr>> combos{{}};
  for (const auto& [first, second] : pairs) {
    std::vector<std::vector<CarriagePtr>> next;
    for (const auto& combo : combos) {
      for (const CarriagePtr& choice : {first, second}) {
        if (!choice) continue;
        next.push_back(combo);
        next.back().push_back(choice);
      }
    }
    combos = std::move(next);
  }
  for (const auto& combo : combos) {
    for (const auto& c : combo) {
      // Activating a choice and freezing its partner gives the matrix the transforms of this
      // combination. The controller stays in the last one tried, so the state wanted afterwards
      // has to be set again.
      SetCarriage(*dc_module_, c->GetRail(), true, pos);
      if (CarriagePtr other = c->GetDualCarriage()) SetCarriage(*dc_module_, other->GetRail(), false, pos);
    }
    RETURN_IF_ERROR(CheckKinematics(report));
  }
  return common::Ok();
}

std::pair<mathutil::Matrix, std::vector<double>> GenericCartesianKinematics::GetKinematicsCoeffs() const {
  mathutil::Matrix m;
  std::map<std::string, std::size_t> index;
  for (const auto& s : kin_steppers_) {
    const Coeffs c = s->GetKinCoeffs();
    index[s->GetName()] = m.size();
    m.push_back({c[0], c[1], c[2]});
  }
  std::vector<double> b(m.size(), 0.0);
  if (!dc_module_) return {m, b};
  // Offsets are weighted by the configured coefficients, so a copy is kept before scaling. A
  // weight of 0.5 on X with scale -1 and offset 300 gives the row entry -0.5 and b = 0.5 * 300 =
  // 150: the stepper stands at 150 - 0.5x, which is 0.5 * (300 - x).
  const mathutil::Matrix unscaled = m;
  mathutil::Matrix offsets(m.size(), std::vector<double>(3, 0.0));
  for (const auto& c : carriage_order_) {
    const int axis = c->GetAxis();
    if (!IsDCAxis(axis)) continue;
    const auto [scale, offset] = dc_module_->GetTransform(c->GetRail());
    for (const auto& s : c->GetRail()->GetSteppers()) {
      const auto it = index.find(s->GetName());
      // A stepper of the rail that has no row in this matrix is ignored.
      if (it == index.end()) continue;
      m[it->second][static_cast<std::size_t>(axis)] *= scale;
      offsets[it->second][static_cast<std::size_t>(axis)] += offset;
    }
  }
  for (std::size_t i = 0; i < m.size(); ++i) {
    b[i] = unscaled[i][0] * offsets[i][0] + unscaled[i][1] * offsets[i][1] + unscaled[i][2] * offsets[i][2];
  }
  return {m, b};
}

common::Status GenericCartesianKinematics::CheckKinematics(const ReportFunc& report) const {
  const mathutil::Matrix m = GetKinematicsCoeffs().first;
  // The three columns are independent exactly when this 3 by 3 product is invertible, whatever the
  // number of steppers. Rows (1,1,0), (1,-1,0), (0,0,1) give the diagonal 2, 2, 1 and pass. If the
  // second row is also (1,1,0), the product has the row (2,2,0) twice and fails.
  const mathutil::Matrix mtm = mathutil::MatMatMul(mathutil::MatTransp(m), m);
  // The right-hand side is three empty rows because only the success of the elimination matters,
  // not a solution.
  if (mtm.empty() || mathutil::GaussianSolve(mtm, mathutil::Matrix(3), false).empty()) {
    return common::Fail(report(std::string(kDependentAxes)));
  }
  return common::Ok();
}

std::vector<double> GenericCartesianKinematics::CalcPosition(const std::map<std::string, double>& stepper_positions) {
  const auto [m, b] = GetKinematicsCoeffs();
  const mathutil::Matrix p = mathutil::PseudoInverse(m);
  // Only a carriage change made with its checks off leaves the matrix without an
  // inverse; the position is then unknown, which callers read as three NaN values
  // (they index X, Y and Z).
  if (p.empty()) return std::vector<double>(3, std::numeric_limits<double>::quiet_NaN());
  std::vector<double> s(kin_steppers_.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto it = stepper_positions.find(kin_steppers_[i]->GetName());
    // The inverse covers only the linear part, so the offset comes off first. With the row entry
    // -0.5 and b = 150, a stepper at 100 gives -50 and so x = 100. A stepper missing from the map
    // counts as standing at 0.
    s[i] = (it == stepper_positions.end() ? 0.0 : it->second) - b[i];
  }
  std::vector<double> out;
  for (std::size_t axis = 0; axis < 3; ++axis) {
    double sum = 0;
    bool any = false;
    for (std::size_t i = 0; i < s.size(); ++i) {
      sum += p[axis][i] * s[i];
      any = any || p[axis][i] != 0;
    }
    // A row of the inverse with only zeros says nothing about its axis, so NaN is returned rather
    // than a 0 that looks like a position.
    out.push_back(any ? sum : std::numeric_limits<double>::quiet_NaN());
  }
  return out;
}

std::vector<StepperPtr> GenericCartesianKinematics::GetSteppers() {
  std::vector<StepperPtr> out;
  for (const auto& s : kin_steppers_) out.push_back(s->GetStepper());
  return out;
}

void GenericCartesianKinematics::SetPosition(const Coord& pos, std::string_view homing_axes) {
  // Every stepper is updated, whatever axes are being homed, because one stepper may combine
  // several axes.
  for (const auto& s : kin_steppers_) s->SetPosition(pos);
  for (char letter : homing_axes) {
    const int axis = AxisIndex(letter);
    if (axis < 0) continue;
    // Takes the first active carriage of the axis. Primaries were registered before dual
    // carriages, so a primary's range wins when both are active.
    for (const auto& c : carriage_order_) {
      if (c->GetAxis() == axis && c->IsActive()) {
        limits_.SetRange(axis, c->GetRail()->GetRange());
        break;
      }
    }
  }
}

// The rail is a parameter and not looked up from the axis, because an axis with dual carriages has
// more than one.
common::Status GenericCartesianKinematics::HomeAxis(HomingState& homing_state, int axis, const RailPtr& rail) {
  const auto info = rail->GetHomingInfo();
  const auto p = AxisHomingPositions(axis, rail->GetRange(), info.PositionEndstop, info.PositiveDir);
  return homing_state.HomeRails({rail}, p.forcepos, p.movepos);
}

common::Status GenericCartesianKinematics::Home(HomingState& homing_state, bool) {
  // Weights may have been changed with the checks disabled, so independence is proven again before
  // anything moves.
  RETURN_IF_ERROR(CheckKinematics(CommandReport));
  for (int axis : homing_state.GetAxes()) {
    if (IsDCAxis(axis)) {
      RETURN_IF_ERROR(dc_module_->Home(homing_state, axis));
      continue;
    }
    const auto primary = std::find_if(primary_carriages_.begin(), primary_carriages_.end(),
                                      [axis](const auto& c) { return c->GetAxis() == axis; });
    // LoadKinematics guarantees a primary carriage for each axis, so this branch reports a broken
    // internal rule, not a user's mistake.
    if (primary == primary_carriages_.end()) {
      return common::Fail(errors::NewConfigError("Internal error: no primary carriage for axis %d", axis));
    }
    RETURN_IF_ERROR(HomeAxis(homing_state, axis, (*primary)->GetRail()));
  }
  return common::Ok();
}

common::Status GenericCartesianKinematics::CmdSetStepperCarriages(gcode::GCodeCommand& gcmd) {
  ToolHeadPtr toolhead = toolhead_;
  if (!toolhead) {
    auto obj = TRY(printer_->LookupObject("toolhead"));
    toolhead = std::dynamic_pointer_cast<ToolHead>(obj);
    if (!toolhead) return common::Fail(errors::NewConfigError("Internal error: toolhead object has wrong type"));
  }
  // Moves already queued must be turned into steps with the old weights before those change.
  toolhead->FlushStepGeneration();
  const std::string name = TRY(gcmd.Get("STEPPER"));
  std::vector<KinematicStepperPtr> found;
  for (const auto& s : kin_steppers_) {
    if (s->GetName() == name || s->GetShortName() == name) found.push_back(s);
  }
  // The name may be the full or the short one, and it must match exactly one stepper.
  if (found.size() != 1) return common::Fail(errors::NewCommandError("Invalid STEPPER '%s' specified", name));
  const KinematicStepperPtr& ks = found.front();
  std::string text = TRY(gcmd.Get("CARRIAGES"));
  // The carriage text is lowercased before lookup. The unsigned char parameter matters because
  // tolower is undefined for negative values.
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  const std::int64_t disable_checks = TRY(gcmd.GetIntDefault("DISABLE_CHECKS", 0));
  const auto old_carriages = ks->GetCarriages();
  const Coeffs old_coeffs = ks->GetKinCoeffs();
  RETURN_IF_ERROR(ks->UpdateCarriages(text, all_carriages_, CommandReport));
  // Only weights may change: x+y to x-y passes, while x+y to x is rolled back and refused. The
  // steppers were attached to their carriages at load, and that is not redone here.
  if (ks->GetCarriages() != old_carriages) {
    ks->Restore(old_coeffs, old_carriages);
    return common::Fail(
        errors::NewCommandError("SET_STEPPER_CARRIAGES cannot add or remove carriages that the stepper controls"));
  }
  const Coord pos = toolhead->GetPosition();
  // The same tool-head position means another stepper position under new weights. At X 10, Y 20 a
  // stepper on x+y stands at 30, and on x-y at -10.
  ks->SetPosition(pos);
  // Skipping the check lets several steppers be changed in turn, even if the weights are dependent
  // in between; Home checks them again.
  if (disable_checks != 0) return common::Ok();
  if (!dc_module_) return CheckKinematics(CommandReport);
  // CheckCombinations switches the controller through the combinations, so the running state is
  // saved first for the restore that ends the command.
  const idex_modes::SavedState state = TRY(dc_module_->SaveDualCarriageState());
  std::vector<std::pair<CarriagePtr, CarriagePtr>> pairs;
  // A dual carriage without a partner gives a null first member, which CheckCombinations skips.
  for (const auto& d : dc_carriages_) pairs.emplace_back(d->GetDualCarriage(), d);
  RETURN_IF_ERROR(CheckCombinations(pairs, pos, CommandReport));
  return dc_module_->RestoreDualCarriageState(state, 0, 0);
}

common::Result<KinematicsPtr> Load(const configfile::ConfigWrapper& config, const configfile::ObjectPtr& toolhead) {
  auto th = TRY(AsToolHead(config, toolhead));
  auto k = TRY(GenericCartesianKinematics::New(th, config));
  return KinematicsPtr(k);
}

// The qualified call reaches the registry of models; a plain Register would find the functions of
// this namespace instead.
void Register() { kinematics::Register("generic_cartesian", Load); }

}  // namespace zelto::kinematics::generic_cartesian
