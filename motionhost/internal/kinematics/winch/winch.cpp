/*
 * Models a tool hung from cables: each stepper section becomes one cable with a fixed anchor, and
 * the first three cable lengths are enough to work back to the tool position. New fills steppers,
 * stepperNames and anchors together, so one index means the same cable in all three, and
 * CalcPosition relies on that. The box around the anchors is only reported in the status;
 * CheckMove accepts every move without looking at it.
 */
#include "motionhost/internal/kinematics/winch/winch.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include "motionhost/internal/chelper/kin_winch.h"
#include "motionhost/internal/errors/errors.h"
#include "motionhost/internal/extras/homing/rail_homing.h"
#include "motionhost/internal/mathutil/mathutil.h"
#include "motionhost/internal/stepper/stepper.h"

namespace zelto::kinematics::winch {

common::Result<std::shared_ptr<WinchKinematics>> WinchKinematics::New(const ToolHeadPtr& toolhead,
                                                                       const configfile::ConfigWrapper& config) {
  std::shared_ptr<WinchKinematics> k(new WinchKinematics());
  const chelper::Trapq tq = toolhead->GetTrapq();
  for (char letter = 'a'; letter <= 'z'; ++letter) {
    const std::string name = std::string("stepper_") + letter;
    // Three cables at least; further ones while their sections follow without a gap.
    if (letter > 'c' && !config.HasSection(name)) break;
    const auto section = config.GetSection(name);
    auto s = TRY(stepper::PrinterStepper(section, false));
    const double ax = TRY(section.GetFloat("anchor_x"));
    const double ay = TRY(section.GetFloat("anchor_y"));
    const double az = TRY(section.GetFloat("anchor_z"));
    k->steppers.push_back(s);
    k->stepperNames.push_back(s->GetName());
    k->anchors.push_back({ax, ay, az});
    // The anchor is captured by value, because these locals end with each pass of the loop.
    s->SetupItersolve([ax, ay, az] { return chelper::WinchStepperAlloc(ax, ay, az); });
    s->SetTrapq(tq);
  }
  // The first three cables fix the position: their anchors must span a plane, or the
  // cable lengths give no point (and homing sets a position that cannot be read back).
  const auto& a = k->anchors;
  const std::array<double, 3> u{a[1][0] - a[0][0], a[1][1] - a[0][1], a[1][2] - a[0][2]};
  const std::array<double, 3> v{a[2][0] - a[0][0], a[2][1] - a[0][1], a[2][2] - a[0][2]};
  // The cross product's length is |u| |v| times the sine of the angle between them, so comparing
  // it with the product of the lengths makes the test independent of the machine's size. Anchors
  // at x = 0, 100 and 200 on one axis give 0 against a threshold of 0.00002 and are refused. Two
  // anchors at the same point give 0 > 0, which also fails.
  const double cross = std::hypot(u[1] * v[2] - u[2] * v[1], u[2] * v[0] - u[0] * v[2], u[0] * v[1] - u[1] * v[0]);
  if (!(cross > 1e-9 * std::hypot(u[0], u[1], u[2]) * std::hypot(v[0], v[1], v[2]))) {
    return common::Fail(errors::NewConfigError(
        "Options 'anchor_x', 'anchor_y' and 'anchor_z' of sections 'stepper_a', 'stepper_b' and 'stepper_c' put "
        "the three anchors on one line: they must span a plane"));
  }
  double mins[3], maxs[3];
  // Inside this loop a is the axis index and hides the anchor list of the same name, hence
  // k->anchors.
  for (std::size_t a = 0; a < 3; ++a) {
    mins[a] = std::numeric_limits<double>::infinity();
    maxs[a] = -std::numeric_limits<double>::infinity();
    for (const auto& anchor : k->anchors) {
      mins[a] = std::min(mins[a], anchor[a]);
      maxs[a] = std::max(maxs[a], anchor[a]);
    }
  }
  k->axesMin = Coord{mins[0], mins[1], mins[2], 0.};
  k->axesMax = Coord{maxs[0], maxs[1], maxs[2], 0.};
  // Comes after the loop because every stepper needs its kernel to turn the point into a cable
  // length.
  k->SetPosition(Coord{0., 0., 0., 0.}, "");
  return k;
}

std::vector<double> WinchKinematics::CalcPosition(const std::map<std::string, double>& stepper_positions) {
  // Three cables fix the point; any further ones only pull along.
  std::vector<double> r2;
  for (std::size_t i = 0; i < 3; ++i) {
    auto it = stepper_positions.find(stepperNames[i]);
    // A stepper absent from the map counts as a cable of length 0 and raises no error.
    const double len = it == stepper_positions.end() ? 0.0 : it->second;
    r2.push_back(len * len);
  }
  auto p = mathutil::Trilateration({anchors[0], anchors[1], anchors[2]}, r2);
  // Lengths that meet in no point give NaN in all three coordinates, so a caller must be ready for
  // a position that is not a number.
  if (!p) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    return {nan, nan, nan};
  }
  return {(*p)[0], (*p)[1], (*p)[2]};
}

common::Status WinchKinematics::CheckMove(Move&) { return common::Ok(); }

void WinchKinematics::ClearHomingState(std::string_view) {}

value::Map WinchKinematics::GetStatus(double) {
  value::Map status;
  // Fixed text: the axes are reported as homed from the start, whether or not Home has run.
  status.Set("homed_axes", std::string("xyz"));
  status.Set("axis_minimum", CoordValue(axesMin));
  status.Set("axis_maximum", CoordValue(axesMax));
  return status;
}

std::vector<StepperPtr> WinchKinematics::GetSteppers() { return steppers; }

common::Status WinchKinematics::Home(HomingState& homing_state, bool) {
  // Nothing moves: the current position becomes the origin.
  auto* homing = dynamic_cast<homing::Homing*>(&homing_state);
  // With any other kind of homing state this succeeds and leaves the position as it was.
  if (homing == nullptr) return common::Ok();
  homing->SetAxes({0, 1, 2});
  return homing->SetHomedPosition({0., 0., 0.});
}

void WinchKinematics::SetPosition(const Coord& pos, std::string_view) {
  // Each stepper gets the same point and works out its own cable length; the fourth coordinate and
  // the homing axes play no part.
  for (const auto& s : steppers) s->SetPosition(pos.x, pos.y, pos.z);
}

common::Result<KinematicsPtr> Load(const configfile::ConfigWrapper& config, const configfile::ObjectPtr& toolhead) {
  auto th = TRY(AsToolHead(config, toolhead));
  auto k = TRY(WinchKinematics::New(th, config));
  return KinematicsPtr(k);
}

void Register() { kinematics::Register("winch", Load); }

}  // namespace zelto::kinematics::winch
