/*
 * Holds the state and move check common to machines with three rails that home as one.
 * LookupTowerRails fills the rails before the other methods index them as 0 to 2. CheckMove asks
 * the derived model for ReachLimit and then LimitMove, and caches the result in limitXY2 so that
 * later flat moves can skip both. SetPosition and ClearHomingState drop that cache, because it
 * only holds for the position and homing state it was computed in.
 */
#include "motionhost/internal/kinematics/delta/towers.h"

#include <cmath>
#include <limits>

#include "motionhost/internal/extras/homing/rail_homing.h"
#include "motionhost/internal/stepper/rail.h"

namespace zelto::kinematics::delta {

std::vector<double> UnknownPosition() {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  return {nan, nan, nan};
}

common::Result<std::vector<configfile::ConfigWrapper>> TowerKinematics::LookupTowerRails(
    const configfile::ConfigWrapper& config, bool radians, int max_extra) {
  std::vector<configfile::ConfigWrapper> sections;
  for (char letter : std::string_view("abc")) {
    const auto section = config.GetSection(std::string("stepper_") + letter);
    std::optional<double> default_endstop;
    // Tower a is looked up while rails is still empty and so gets no default; b and c then take
    // its endstop.
    if (!rails.empty()) default_endstop = rails.front()->PositionEndstop;
    auto rail = TRY(stepper::NewGenericPrinterRail(section, false, default_endstop, radians));
    RETURN_IF_ERROR(rail->AddStepperFromConfig(section));
    for (int i = 1; i <= max_extra; ++i) {
      const std::string name = section.GetName() + std::to_string(i);
      // The first gap ends the search: with stepper_a1 and stepper_a3 but no stepper_a2, only
      // stepper_a1 is added.
      if (!section.HasSection(name)) break;
      RETURN_IF_ERROR(rail->AddStepperFromConfig(section.GetSection(name)));
    }
    rails.push_back(rail);
    sections.push_back(section);
  }
  return sections;
}

std::array<double, 3> TowerKinematics::RailPositions(const std::map<std::string, double>& stepper_positions) const {
  std::array<double, 3> out{};
  for (std::size_t i = 0; i < 3; ++i) {
    auto it = stepper_positions.find(rails[i]->GetName());
    out[i] = it == stepper_positions.end() ? 0.0 : it->second;
  }
  return out;
}

void TowerKinematics::SetPosition(const Coord& pos, std::string_view homing_axes) {
  for (const auto& rail : rails) rail->SetPosition(pos.x, pos.y, pos.z);
  limitXY2 = -1.0;
  // Only the exact string "xyz" marks the machine as homed; a partial set such as "xy" changes
  // nothing, as the carriages cannot home an axis singly.
  if (homing_axes == "xyz") needHome = false;
}

void TowerKinematics::ClearHomingState(std::string_view axes) {
  // Naming even one axis clears all three, while an empty string leaves both the homed flag and
  // the cached radius alone.
  if (axes.empty()) return;
  limitXY2 = -1.0;
  needHome = true;
}

value::Map TowerKinematics::GetStatus(double) {
  value::Map status;
  status.Set("homed_axes", std::string(needHome ? "" : "xyz"));
  status.Set("axis_minimum", CoordValue(axesMin));
  status.Set("axis_maximum", CoordValue(axesMax));
  return status;
}

std::vector<StepperPtr> TowerKinematics::GetSteppers() {
  std::vector<StepperPtr> out;
  for (const auto& rail : rails) {
    for (const auto& s : rail->GetSteppers()) out.push_back(s);
  }
  return out;
}

void TowerKinematics::SetAxesLimits() {
  const double max_xy = std::sqrt(maxXY2);
  axesMin = Coord{-max_xy, -max_xy, minZ, 0.};
  axesMax = Coord{max_xy, max_xy, maxZ, 0.};
}

common::Status TowerKinematics::HomeTowers(HomingState& homing_state, double force_z) {
  // Every tower moves whatever axis was asked for.
  if (auto* setter = dynamic_cast<homing::Homing*>(&homing_state)) setter->SetAxes({0, 1, 2});
  OptCoord movepos;
  movepos.X = homePosition[0];
  movepos.Y = homePosition[1];
  movepos.Z = homePosition[2];
  // Start and target share X and Y, so the homing move is vertical and all carriages rise
  // together.
  OptCoord forcepos = movepos;
  forcepos.Z = force_z;
  return homing_state.HomeRails(rails, forcepos, movepos);
}

common::Status TowerKinematics::CheckMove(Move& move) {
  const Coord end = move.EndPos();
  const auto d = move.AxesD();
  const double end_xy2 = end.y * end.y + end.x * end.x;
  // The common case: an XY move no further out than the last fully checked one.
  if (limitXY2 >= end_xy2 && d[2] == 0.0) return common::Ok();
  // May follow the shortcut because ClearHomingState sets limitXY2 to -1 along with needHome, and
  // no squared radius is as small as that.
  if (needHome) return common::Fail(move.MoveError("Must home first"));
  double limit = ReachLimit(end.z);
  if (end_xy2 > limit || end.z > maxZ || end.z < minZ) {
    // The way back to the endstops after homing lies outside the reachable top.
    if (end.x != homePosition[0] || end.y != homePosition[1] || end.z < minZ || end.z > homePosition[2]) {
      return common::Fail(move.MoveError());
    }
    // Nothing may be cached from the home exception: the point passed by matching the home X and
    // Y, not by its radius.
    limit = -1.0;
  }
  // Stored only after the range check has passed, so a rejected move leaves the earlier cached
  // radius in place.
  limitXY2 = LimitMove(move, limit);
  return common::Ok();
}

}  // namespace zelto::kinematics::delta
