// The polar model built from a real configuration by the in-process motion host: the
// radius and Z limits before and after homing, the arm's homing request, configuration
// errors, and the bed and arm steps of moves, one of them across the -X axis.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <numbers>
#include <string>
#include <vector>

#include "motionhost/internal/errors/errors.h"
#include "motionhost/internal/kinematics/polar/polar.h"
#include "motionhost/internal/stepper/stepper.h"
#include "tests/e2e/kinematics_support/model_fixture.h"
#include "tests/e2e/support/zelto_client.h"

namespace e2e {
namespace {

using zelto::value::Value;
constexpr double kPi = std::numbers::pi;
// The bed: 200 full steps, 16 microsteps, geared 5:1.
constexpr double kBedStep = 2 * kPi / 16000;
constexpr double kArmStep = 0.0125;

std::string Config(const std::string& extra_printer = "") {
  return "[mcu]\nserial: /dev/null\n\n[printer]\nkinematics: polar\nmax_velocity: 300\nmax_accel: 3000\n"
         "max_z_velocity: 20\n" +
         extra_printer +
         "\n[stepper_bed]\nstep_pin: PA0\ndir_pin: PA1\nmicrosteps: 16\ngear_ratio: 80:16\n"
         "\n[stepper_arm]\nstep_pin: PA2\ndir_pin: PA3\nmicrosteps: 16\nrotation_distance: 40\n"
         "endstop_pin: PB1\nposition_endstop: 0\nposition_max: 150\n"
         "\n[stepper_z]\nstep_pin: PA4\ndir_pin: PA5\nmicrosteps: 16\nrotation_distance: 8\n"
         "endstop_pin: PB2\nposition_endstop: 0\nposition_max: 100\n";
}

using PolarModelTest = FileOutputModelTest;

TEST_F(PolarModelTest, RadiusAndZAreCheckedOnceHomedAndHomedTogetherForXY) {
  auto h = Harness(Config());
  std::vector<std::string> got;
  zelto::value::Map status;
  h->Run([&] {
    auto th = h->toolhead();
    ASSERT_NE(th, nullptr);
    auto k = th->GetKinematics();
    const auto homed = [&] {
      const Value axes = Member(k->GetStatus(0), {"homed_axes"});
      return axes.IsText() ? axes.AsText() : std::string("?");
    };
    // Unhomed, a pure Z move and a move to the centre are refused too.
    got.push_back(CheckText(*k, {0, 0, 0, 0}, {0, 0, 5, 0}));
    got.push_back(CheckText(*k, {10, 0, 0, 0}, {0, 0, 0, 0}));
    k->SetPosition({0, 0, 0, 0}, "x");
    got.push_back(homed());
    k->SetPosition({0, 0, 0, 0}, "xy");
    got.push_back(homed());
    got.push_back(CheckText(*k, {0, 0, 0, 0}, {100, -100, 0, 0}));
    got.push_back(CheckText(*k, {0, 0, 0, 0}, {110, -110, 0, 0}));
    // Z still unhomed: an XY move is fine, a Z move is not.
    got.push_back(CheckText(*k, {0, 0, 0, 0}, {0, 0, 1, 0}));
    k->SetPosition({0, 0, 0, 0}, "xyz");
    got.push_back(homed());
    got.push_back(CheckText(*k, {0, 0, 0, 0}, {0, 0, 101, 0}));
    FakeMove z({0, 0, 0, 0}, {30, 40, 50, 0});
    ASSERT_TRUE(k->CheckMove(z));
    got.push_back(std::to_string(z.speed_) + " " + std::to_string(z.accel_));
    k->ClearHomingState("y");
    got.push_back(homed());
    status = k->GetStatus(0);
  });
  EXPECT_EQ(got, (std::vector<std::string>{
                     "Must home axis first: 0.000 0.000 5.000",
                     "Must home axis first: 0.000 0.000 0.000",
                     "",
                     "xy",
                     "ok",
                     "Move out of range: 110.000 -110.000 0.000",
                     "Must home axis first: 0.000 0.000 1.000",
                     "xyz",
                     "Move out of range: 0.000 0.000 101.000",
                     // Z rises 50 over a 70.7 mm move: the Z limits scale by the ratio.
                     std::to_string(20 * std::sqrt(5000.0) / 50) + " " + std::to_string(3000 * std::sqrt(5000.0) / 50),
                     "z",
                 }));
  EXPECT_EQ(Member(status, {"axis_minimum"}), Value(zelto::value::List{-150.0, -150.0, 0.0, 0.0}));
  EXPECT_EQ(Member(status, {"axis_maximum"}), Value(zelto::value::List{150.0, 150.0, 100.0, 0.0}));
}

TEST_F(PolarModelTest, HomingXOrYHomesTheArmAlongPlusXAndZAlone) {
  auto h = Harness(Config());
  RecordingHoming xy({1}), all({0, 1, 2});
  h->Run([&] {
    auto th = h->toolhead();
    ASSERT_NE(th, nullptr);
    ASSERT_TRUE(th->GetKinematics()->Home(xy, false));
    ASSERT_TRUE(th->GetKinematics()->Home(all, false));
  });
  ASSERT_EQ(xy.calls.size(), 1u);
  EXPECT_EQ(xy.calls[0].rails, (std::vector<std::string>{"stepper_arm"}));
  // Homing toward the minimum: forced to the far end of the range.
  EXPECT_EQ(xy.calls[0].forcepos.X, 150);
  EXPECT_EQ(xy.calls[0].forcepos.Y, 0);
  EXPECT_EQ(xy.calls[0].movepos.X, 0);
  EXPECT_EQ(xy.calls[0].movepos.Y, 0);
  EXPECT_TRUE(std::isnan(xy.calls[0].movepos.Z));
  ASSERT_EQ(all.calls.size(), 2u);
  EXPECT_EQ(all.calls[1].rails, (std::vector<std::string>{"stepper_z"}));
  EXPECT_EQ(all.calls[1].forcepos.Z, 100);
  EXPECT_TRUE(std::isnan(all.calls[1].forcepos.X));
}

TEST(PolarDistance, ClosestPointOfASegmentToTheCentre) {
  using zelto::kinematics::polar::DistanceToCenter;
  EXPECT_DOUBLE_EQ(DistanceToCenter(-50, 1, 50, 1), 1.0);    // passes by
  EXPECT_DOUBLE_EQ(DistanceToCenter(10, 0, 20, 0), 10.0);    // the start is closest
  EXPECT_DOUBLE_EQ(DistanceToCenter(20, 0, 10, 0), 10.0);    // the end is closest
  EXPECT_DOUBLE_EQ(DistanceToCenter(-10, 0, 10, 0), 0.0);    // through the centre
  EXPECT_DOUBLE_EQ(DistanceToCenter(3, 4, 3, 4), 5.0);       // no XY travel
}

TEST_F(PolarModelTest, MovesNearTheCentreAreSlowedSoTheBedKeepsItsAngularCap) {
  struct Case {
    const char* name;
    zelto::kinematics::Coord start, end;
    double speed, accel;  // INFINITY: not limited
  };
  const Case cases[] = {
      // 1 mm from the centre with a cap of 2 rad/s: at most 2 mm/s there.
      {"passing 1 mm away", {-50, 1, 0, 0}, {50, 1, 0, 0}, 2, 3000 * 2.0 / 300},
      {"closest at the start", {10, 0, 0, 0}, {20, 0, 0, 0}, 20, 3000 * 20.0 / 300},
      {"through the centre", {-10, 0, 0, 0}, {10, 0, 0, 0}, INFINITY, INFINITY},
      {"z only", {1, 0, 0, 0}, {1, 0, 5, 0}, 20 * 1.0, 3000 * 1.0},
  };
  auto h = Harness(Config("max_angular_velocity: 2\n"));
  h->Run([&] {
    auto th = h->toolhead();
    ASSERT_NE(th, nullptr);
    auto k = th->GetKinematics();
    k->SetPosition({0, 0, 0, 0}, "xyz");
    for (const auto& c : cases) {
      FakeMove m(c.start, c.end);
      ASSERT_TRUE(k->CheckMove(m)) << c.name;
      EXPECT_DOUBLE_EQ(m.speed_, c.speed) << c.name;
      EXPECT_DOUBLE_EQ(m.accel_, c.accel) << c.name;
    }
  });
}

TEST_F(PolarModelTest, AnAngularCapMustBePositive) {
  EXPECT_EQ(ConfigError(Config("max_angular_velocity: 0\n")),
            "Option 'max_angular_velocity' in section 'printer' must be above 0.0");
}

TEST_F(PolarModelTest, BedAndArmStepTheMovesAndConvertBack) {
  auto h = Harness(Config());
  std::vector<double> back;
  h->Run([&] {
    auto th = h->toolhead();
    ASSERT_NE(th, nullptr);
    th->SetPosition({100, 0, 0, 0}, "xyz");
    // A quarter turn of the bed, then across the -X axis from above to below it.
    for (const auto& p : std::vector<std::vector<double>>{{0, 100, 0, 0}, {-100, 1, 0, 0}, {-100, -1, 0, 0}}) {
      auto st = th->Move(p, 100);
      ASSERT_TRUE(st) << st.error().Message();
    }
    th->FlushStepGeneration();
    std::map<std::string, double> commanded;
    for (const auto& s : th->GetKinematics()->GetSteppers()) commanded[s->GetName()] = s->GetCommandedPosition();
    back = th->GetKinematics()->CalcPosition(commanded);
  });
  h.reset();  // closes the output file
  ASSERT_EQ(back.size(), 3u);
  EXPECT_NEAR(back[0], -100, 0.02);
  EXPECT_NEAR(back[1], -1, 0.02);
  const auto motors = Steppers();
  ASSERT_EQ(motors.count("PA0"), 1u);
  ASSERT_EQ(motors.count("PA2"), 1u);
  EXPECT_EQ(motors.at("PA0").error, "");
  // 0 to 180 + 0.57 degrees, forward all the way: not a turn back through 0.
  const double angle = kPi + std::atan2(1.0, 100.0);
  EXPECT_NEAR(static_cast<double>(motors.at("PA0").position), angle / kBedStep, 1.0);
  EXPECT_LE(static_cast<double>(motors.at("PA0").steps), angle / kBedStep + 2);
  // The arm ends at the radius of (-100, -1).
  EXPECT_NEAR(static_cast<double>(motors.at("PA2").position), (std::hypot(100.0, 1.0) - 100) / kArmStep, 1.0);
}

}  // namespace
}  // namespace e2e
