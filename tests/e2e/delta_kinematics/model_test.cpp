// The delta model built from a real configuration by the in-process motion host, with
// the primary microcontroller writing its commands to a file: the geometry it derives,
// the move check against the reachable volume and the slow zones, configuration
// errors, the homing request it makes and the steps of a move.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "motionhost/internal/errors/errors.h"
#include "motionhost/internal/kinematics/delta/delta.h"
#include "motionhost/internal/stepper/stepper.h"
#include "tests/e2e/delta_kinematics/delta_config.h"
#include "tests/e2e/kinematics_support/model_fixture.h"
#include "tests/e2e/support/zelto_client.h"

namespace e2e {
namespace {

namespace kin = zelto::kinematics;
using zelto::value::Value;

// Derived from the configuration by hand: slow zones where one carriage step moves the
// effector 3, 6 and 12 times as far sideways, the cone below the endstops.
constexpr double kSlowRadius = 97.17707;
constexpr double kVerySlowRadius = 106.60473;
constexpr double kMaxRadius = 109.14268;
constexpr double kConeStartZ = 257.12315;

using DeltaModelTest = FileOutputModelTest;

TEST_F(DeltaModelTest, DerivesHomeConeAndBuildRadiusFromTheGeometry) {
  auto h = Harness(DeltaConfig("/dev/null"));
  std::shared_ptr<kin::delta::DeltaKinematics> k;
  zelto::value::Map status;
  std::vector<std::string> steppers;
  h->Run([&] {
    auto th = h->toolhead();
    ASSERT_NE(th, nullptr);
    k = std::dynamic_pointer_cast<kin::delta::DeltaKinematics>(th->GetKinematics());
    ASSERT_NE(k, nullptr);
    status = k->GetStatus(0);
    for (const auto& s : k->GetSteppers()) steppers.push_back(s->GetName());
  });
  ASSERT_NE(k, nullptr);
  EXPECT_EQ(steppers, (std::vector<std::string>{"stepper_a", "stepper_b", "stepper_c"}));
  EXPECT_NEAR(k->HomePosition()[0], 0, 1e-9);
  EXPECT_NEAR(k->HomePosition()[1], 0, 1e-9);
  EXPECT_NEAR(k->HomePosition()[2], 300, 1e-9);
  EXPECT_EQ(k->MaxZ(), 300);
  EXPECT_EQ(Member(status, {"homed_axes"}), Value(""));
  EXPECT_NEAR(Member(status, {"cone_start_z"}).AsNumber(), kConeStartZ, 1e-5);
  EXPECT_NEAR(std::sqrt(k->SlowXY2()), kSlowRadius, 1e-5);
  EXPECT_NEAR(std::sqrt(k->VerySlowXY2()), kVerySlowRadius, 1e-5);
  const double r = std::sqrt(k->MaxXY2());
  EXPECT_NEAR(r, kMaxRadius, 1e-5);
  EXPECT_EQ(Member(status, {"axis_minimum"}), Value(zelto::value::List{-r, -r, 0.0, 0.0}));
  EXPECT_EQ(Member(status, {"axis_maximum"}), Value(zelto::value::List{r, r, 300.0, 0.0}));
}

TEST_F(DeltaModelTest, MoveCheckFollowsTheReachableVolumeAndTheSlowZones) {
  constexpr double kNone = INFINITY;
  struct Case {
    const char* name;
    kin::Coord start, end;
    std::string want;  // "ok" or the error
    double speed, accel;
  };
  auto h = Harness(DeltaConfig("/dev/null"));
  std::vector<std::string> unhomed;
  h->Run([&] {
    auto th = h->toolhead();
    ASSERT_NE(th, nullptr);
    auto k = std::dynamic_pointer_cast<kin::delta::DeltaKinematics>(th->GetKinematics());
    ASSERT_NE(k, nullptr);
    // Unhomed, partly homed or cleared: every move is refused, even to the centre.
    unhomed.push_back(CheckText(*k, {0, 0, 0, 0}, {0, 0, 0, 0}));
    for (const char* axes : {"z", "xy"}) {
      k->SetPosition({0, 0, 0, 0}, axes);
      unhomed.push_back(CheckText(*k, {0, 0, 0, 0}, {0, 0, 0, 0}));
    }
    k->SetPosition({0, 0, 0, 0}, "xyz");
    k->ClearHomingState("x");
    unhomed.push_back(CheckText(*k, {0, 0, 0, 0}, {0, 0, 0, 0}));

    k->SetPosition({0, 0, 0, 0}, "xyz");
    const auto home = k->HomePosition();
    const double tan30 = std::sqrt(3.0) * 10;  // XY run of a 20 mm move rising 10 mm
    const Case cases[] = {
        {"inside the slow radius", {0, 0, 5, 0}, {50, 50, 5, 0}, "ok", kNone, kNone},
        {"past the build radius", {0, 0, 5, 0}, {110, 0, 5, 0}, "Move out of range: 110.000 0.000 5.000", 0, 0},
        {"below the minimum", {0, 0, 5, 0}, {0, 0, -0.1, 0}, "Move out of range: 0.000 0.000 -0.100", 0, 0},
        // Above the cone start the reachable radius narrows (about 16 mm at 290).
        {"inside the cone", {0, 0, 5, 0}, {10, 0, 290, 0}, "ok", 25 * 285.17536 / 285, 500 * 285.17536 / 285},
        {"outside the cone", {0, 0, 5, 0}, {20, 0, 290, 0}, "Move out of range: 20.000 0.000 290.000", 0, 0},
        // The way back to the endstops is allowed up to the home height, not above.
        {"to the home position", {0, 0, 5, 0}, {home[0], home[1], home[2], 0}, "ok", 25 * 1.0, 500 * 1.0},
        {"above the home position",
         {0, 0, 5, 0},
         {home[0], home[1], home[2] + 0.5, 0},
         "Move out of range: 0.000 0.000 300.500",
         0,
         0},
        // Z rising 10 over 20 mm: the Z limits scale by the ratio.
        {"diagonal with z", {0, 0, 10, 0}, {tan30, 0, 20, 0}, "ok", 50, 1000},
        {"from the very slow zone", {108, 0, 5, 0}, {0, 0, 5, 0}, "ok", 75, 750},
        {"from the slow zone", {100, 0, 5, 0}, {0, 0, 5, 0}, "ok", 150, 1500},
    };
    for (const auto& c : cases) {
      FakeMove m(c.start, c.end);
      auto st = k->CheckMove(m);
      EXPECT_EQ(st ? std::string("ok") : st.error().Message(), c.want) << c.name;
      if (c.want != "ok") continue;
      if (std::isinf(c.speed)) {
        EXPECT_TRUE(std::isinf(m.speed_) && std::isinf(m.accel_)) << c.name << " was slowed";
        continue;
      }
      EXPECT_NEAR(m.speed_, c.speed, 1e-3) << c.name;
      EXPECT_NEAR(m.accel_, c.accel, 1e-2) << c.name;
    }
  });
  EXPECT_EQ(unhomed, std::vector<std::string>(4, "Must home first: 0.000 0.000 0.000"));
}

TEST_F(DeltaModelTest, ConfigurationErrors) {
  struct Case {
    const char* name;
    std::string config;
    const char* want;
  };
  const Case cases[] = {
      {"minimum above the endstops", DeltaConfig("/dev/null", "minimum_z_position: 300.5\n"),
       "Option 'minimum_z_position' in section 'printer' must have maximum of 300.0"},
      {"arm no longer than the radius", DeltaConfig("/dev/null") + "\n[stepper_b]\narm_length: 140\n",
       "Option 'arm_length' in section 'stepper_b' must be above 140.0"},
      {"two towers in one place", DeltaConfig("/dev/null") + "\n[stepper_b]\nangle: 210\n",
       "delta home position: trilateration: first and second spheres coincide"},
      // Arms barely longer than the radius: the build radius comes out negative, which
      // squared read as a build area of 0.38 mm.
      {"arms 0.1 mm longer than the radius",
       DeltaConfig("/dev/null") + "\n[stepper_a]\narm_length: 140.1\n",
       "Options 'delta_radius' and 'arm_length' leave no build area: build radius -0.38mm, moves slowed past "
       "-7.08mm and -1.80mm"},
      {"arms 5 mm longer: slowed everywhere", DeltaConfig("/dev/null") + "\n[stepper_a]\narm_length: 145\n",
       "Options 'delta_radius' and 'arm_length' leave no build area: build radius 4.51mm, moves slowed past "
       "-2.43mm and 3.03mm"},
      // Half a step longer than a twelfth of the arm: the radius past which a step moves
      // the effector 12 times as far sideways is not a number, which the build radius
      // took no notice of.
      {"50 mm a step",
       DeltaConfig("/dev/null") +
           "\n[stepper_a]\nmicrosteps: 1\nrotation_distance: 10000\n[stepper_b]\nmicrosteps: 1\n"
           "rotation_distance: 10000\n[stepper_c]\nmicrosteps: 1\nrotation_distance: 10000\n",
       "Options 'delta_radius' and 'arm_length' leave no build area: build radius NaNmm, moves slowed past "
       "110.00mm and 80.73mm"},
  };
  for (const auto& c : cases) EXPECT_EQ(ConfigError(c.config), c.want) << c.name;
}

TEST_F(DeltaModelTest, NumberedSectionsAddSteppersUpToTheFirstGap) {
  const std::string config = DeltaConfig("/dev/null") +
                             "\n[stepper_a1]\nstep_pin: PA6\ndir_pin: PA7\nmicrosteps: 16\nrotation_distance: 40\n"
                             "\n[stepper_a3]\nstep_pin: PA8\ndir_pin: PA9\nmicrosteps: 16\nrotation_distance: 40\n";
  auto h = Harness(config);
  std::vector<std::string> names;
  std::string state;
  h->Run([&] {
    state = h->printer().GetStateMessage().first;
    if (auto th = h->toolhead()) {
      for (const auto& s : th->GetKinematics()->GetSteppers()) names.push_back(s->GetName());
    }
  });
  // The section past the gap is never read, so the host reports it as unused.
  EXPECT_EQ(state.rfind("Section 'stepper_a3' is not a valid config section", 0), 0u) << state;
  EXPECT_EQ(names, (std::vector<std::string>{"stepper_a", "stepper_a1", "stepper_b", "stepper_c"}));
}

TEST_F(DeltaModelTest, HomingAnyAxisHomesTheThreeTowersTogether) {
  auto h = Harness(DeltaConfig("/dev/null"));
  RecordingHoming homing({2});
  std::array<double, 3> home{};
  h->Run([&] {
    auto th = h->toolhead();
    ASSERT_NE(th, nullptr);
    auto k = std::dynamic_pointer_cast<kin::delta::DeltaKinematics>(th->GetKinematics());
    ASSERT_NE(k, nullptr);
    home = k->HomePosition();
    ASSERT_TRUE(k->Home(homing, true));
  });
  ASSERT_EQ(homing.calls.size(), 1u);
  const auto& call = homing.calls[0];
  EXPECT_EQ(call.rails, (std::vector<std::string>{"stepper_a", "stepper_b", "stepper_c"}));
  EXPECT_EQ(call.forcepos.X, home[0]);
  EXPECT_EQ(call.forcepos.Y, home[1]);
  // 1.5 times the arm's vertical extent at the edge of the build area below zero.
  EXPECT_NEAR(call.forcepos.Z, -1.5 * std::sqrt(250.0 * 250.0 - kMaxRadius * kMaxRadius), 1e-3);
  EXPECT_TRUE(std::isnan(call.forcepos.E));
  EXPECT_EQ(call.movepos.X, home[0]);
  EXPECT_EQ(call.movepos.Z, home[2]);
  EXPECT_TRUE(std::isnan(call.movepos.E));
}

TEST_F(DeltaModelTest, CarriagesStepTheMoveAndConvertBackToThePoint) {
  // Carriage heights of a point: the arm's vertical extent above it.
  const auto height = [](double angle, double x, double y, double z) {
    const double t = angle * M_PI / 180;
    const double dx = 140 * std::cos(t) - x, dy = 140 * std::sin(t) - y;
    return std::sqrt(250.0 * 250.0 - dx * dx - dy * dy) + z;
  };
  auto h = Harness(DeltaConfig("/dev/null"));
  std::vector<std::vector<double>> round_trips;
  std::vector<double> missing_rail;
  h->Run([&] {
    auto th = h->toolhead();
    ASSERT_NE(th, nullptr);
    auto k = th->GetKinematics();
    th->SetPosition({0, 0, 100, 0}, "xyz");
    auto st = th->Move({30, -20, 95, 0}, 100);
    ASSERT_TRUE(st) << st.error().Message();
    st = th->Move({-60, 45, 20, 0}, 150);
    ASSERT_TRUE(st) << st.error().Message();
    th->FlushStepGeneration();
    for (const auto& p : std::vector<std::vector<double>>{{0, 0, 0}, {-60, 45, 20}, {100, -30, 3}, {0, -109, 0}}) {
      std::map<std::string, double> heights;
      for (const auto& s : k->GetSteppers()) heights[s->GetName()] = s->CalcPositionFromCoord(p[0], p[1], p[2]);
      round_trips.push_back(k->CalcPosition(heights));
      for (int i = 0; i < 3; ++i) round_trips.back().push_back(p[static_cast<std::size_t>(i)]);
    }
    missing_rail = k->CalcPosition({{"stepper_a", 1000}, {"stepper_b", 1000}});
  });
  for (const auto& r : round_trips) {
    ASSERT_EQ(r.size(), 6u);
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(r[i], r[i + 3], 1e-9);
  }
  // Tower c's carriage, missing, stands at height 0: its arm cannot reach the effector
  // hanging from the other two at 1000 mm.
  ASSERT_EQ(missing_rail.size(), 3u);
  EXPECT_TRUE(std::isnan(missing_rail[0]));

  h.reset();  // closes the output file
  const auto decoded = Steppers();
  const char* pins[] = {"PA0", "PA2", "PA4"};
  const double angles[] = {210, 330, 90};
  for (int i = 0; i < 3; ++i) {
    auto it = decoded.find(pins[i]);
    ASSERT_NE(it, decoded.end()) << pins[i];
    EXPECT_EQ(it->second.error, "") << pins[i];
    const double travel = height(angles[i], -60, 45, 20) - height(angles[i], 0, 0, 100);
    EXPECT_EQ(it->second.position, std::llround(travel / 0.0125)) << pins[i];
  }
}

}  // namespace
}  // namespace e2e
