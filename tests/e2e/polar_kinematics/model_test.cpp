// The polar model built from a real configuration by the in-process motion host: the
// radius and Z limits before and after homing, the arm's homing request, configuration
// errors, and the bed and arm steps of moves, one of them across the -X axis.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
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
  // At speed v the bed turns at v * p / r^2 (p the line's distance from the centre, r
  // the tool's): a move is held to cap * r_min^2 / p.
  const Case cases[] = {
      // 1 mm from the centre with a cap of 2 rad/s: at most 2 mm/s there.
      {"passing 1 mm away", {-50, 1, 0, 0}, {50, 1, 0, 0}, 2, 3000 * 2.0 / 300},
      {"across, closest at the start", {10, 0, 0, 0}, {10, 10, 0, 0}, 20, 3000 * 20.0 / 300},
      {"closest at the end", {10, 10, 0, 0}, {10, 5, 0, 0}, 2 * 125.0 / 10, 3000 * 25.0 / 300},
      // Along a radius the bed does not turn.
      {"radial", {10, 0, 0, 0}, {20, 0, 0, 0}, INFINITY, INFINITY},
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

TEST_F(PolarModelTest, WithoutAnAngularCapTheBedStepsNoFasterThanTheArmAtTopSpeed) {
  // 300 mm/s is 24000 arm steps a second; as many bed steps are 24000 * 2 pi / 16000 rad.
  const double cap = 300 / kArmStep * kBedStep;
  auto h = Harness(Config());
  h->Run([&] {
    auto th = h->toolhead();
    ASSERT_NE(th, nullptr);
    auto k = th->GetKinematics();
    k->SetPosition({0, 0, 0, 0}, "xyz");
    FakeMove m({-50, 1, 0, 0}, {50, 1, 0, 0});
    ASSERT_TRUE(k->CheckMove(m));
    EXPECT_DOUBLE_EQ(m.speed_, cap * 1.0);
    // 60 mm from the centre nothing is limited.
    FakeMove far({60, -40, 0, 0}, {60, 40, 0, 0});
    ASSERT_TRUE(k->CheckMove(far));
    EXPECT_EQ(far.speed_, INFINITY);
  });
}

// The points a split move runs through, as text ("x,y@along" each, 4 decimals).
std::string PointsText(const std::vector<zelto::kinematics::Waypoint>& points) {
  std::string out;
  for (const auto& p : points) {
    char buf[96];
    const auto round = [](double v) { return std::fabs(v) < 5e-5 ? 0.0 : v; };
    std::snprintf(buf, sizeof buf, "%s%.4f,%.4f@%.4f", out.empty() ? "" : " ", round(p.x), round(p.y),
                  round(p.along));
    out += buf;
  }
  return out;
}

TEST_F(PolarModelTest, MovesOnOrThroughTheCentreTurnTheBedOnAMicronCircle) {
  auto h = Harness(Config());
  h->Run([&] {
    auto th = h->toolhead();
    ASSERT_NE(th, nullptr);
    auto* split = dynamic_cast<zelto::kinematics::MoveSplitter*>(th->GetKinematics().get());
    ASSERT_NE(split, nullptr);
    auto k = th->GetKinematics();
    const auto points = [&](zelto::kinematics::Coord start, zelto::kinematics::Coord end, bool queued = true) {
      std::vector<zelto::kinematics::Waypoint> out;
      split->SplitMove(start, end, out);
      if (queued) split->MoveQueued();
      // Scaled so the micron circle reads in the text.
      for (auto& p : out) {
        if (std::hypot(p.x, p.y) < 0.01) {
          p.x *= 1000;
          p.y *= 1000;
        }
      }
      return PointsText(out);
    };
    k->SetPosition({0, 0, 0, 0}, "xyz");  // the bed at angle 0 on the centre
    // Out of the centre at 90 degrees: along the bed's bearing onto the circle, a
    // quarter turn on it in two chords, then out; Z and E wait on the circle.
    EXPECT_EQ(points({0, 0, 0, 0}, {0, 10, 2, 0}),
              "1.0000,0.0000@0.0000 0.7071,0.7071@0.0000 0.0000,1.0000@0.0000 0.0000,10.0000@1.0000");
    // Straight in to the centre: one radial line, and the bed stays at its bearing, which
    // the next move out starts from (a half turn to -X, the positive way).
    EXPECT_EQ(points({0, 10, 0, 0}, {0, 0, 0, 0}), "");
    EXPECT_EQ(points({0, 0, 0, 0}, {0, -10, 0, 0}),
              "0.0000,1.0000@0.0000 -0.7071,0.7071@0.0000 -1.0000,0.0000@0.0000 -0.7071,-0.7071@0.0000 "
              "0.0000,-1.0000@0.0000 0.0000,-10.0000@1.0000");
    // A refused move leaves the bed's bearing on the centre as it was.
    EXPECT_EQ(points({0, -10, 0, 0}, {0, 0, 0, 0}), "");
    points({0, 0, 0, 0}, {10, 0, 0, 0}, false);
    EXPECT_EQ(points({0, 0, 0, 0}, {0, -5, 0, 0}), "0.0000,-1.0000@0.0000 0.0000,-5.0000@1.0000");
    // Through the centre, or a micron beside it: round the circle the way the line
    // passes, Z and E held at the closest point.
    EXPECT_EQ(points({-10, 0.0005, 0, 0}, {10, 0.0005, 0, 4}),
              "-1.0000,0.0000@0.5000 -0.7071,0.7071@0.5000 0.0000,1.0000@0.5000 0.7071,0.7071@0.5000 "
              "1.0000,0.0000@0.5000 10.0000,0.0005@1.0000");
    // A millimetre off the centre no circle is needed: see the next case.
    EXPECT_EQ(points({-10, 1, 0, 0}, {-10, 5, 0, 0}), "");
  });
}

TEST_F(PolarModelTest, ALineNearTheCentreIsCutSoEachPieceRunsAsFastAsItsOwnDistanceAllows) {
  auto h = Harness(Config("max_angular_velocity: 2\n"));
  h->Run([&] {
    auto th = h->toolhead();
    ASSERT_NE(th, nullptr);
    auto k = th->GetKinematics();
    auto* split = dynamic_cast<zelto::kinematics::MoveSplitter*>(k.get());
    ASSERT_NE(split, nullptr);
    k->SetPosition({0, 0, 0, 0}, "xyz");
    // 1 mm from the centre at 2 rad/s: free beyond r^2 = 300 * 1 / 2.
    const zelto::kinematics::Coord start{-50, 1, 0, 0}, end{50, 1, 10, 0};
    std::vector<zelto::kinematics::Waypoint> points;
    split->SplitMove(start, end, points);
    split->MoveQueued();
    ASSERT_GE(points.size(), 3u);
    EXPECT_DOUBLE_EQ(points.back().x, 50);
    EXPECT_DOUBLE_EQ(points.back().along, 1);
    zelto::kinematics::Coord from = start;
    double slowest = INFINITY;
    for (const auto& p : points) {
      // On the line, Z in proportion.
      EXPECT_NEAR(p.y, 1, 1e-9);
      EXPECT_NEAR(p.along, (p.x + 50) / 100, 1e-9);
      const zelto::kinematics::Coord to{p.x, p.y, 10 * p.along, 0};
      FakeMove piece(from, to);
      ASSERT_TRUE(k->CheckMove(piece));
      // The bed's fastest turn on the piece stays within the cap, and the piece gets at
      // least half the speed its far end allows.
      const double r2_min = std::min(from.x * from.x, to.x * to.x) + 1;
      const double r2_max = std::max(from.x * from.x, to.x * to.x) + 1;
      // The piece across the closest point: there r^2 = p^2 = 1.
      const double closest2 = from.x < 0 && to.x > 0 ? 1.0 : r2_min;
      const double speed = std::min(piece.speed_, 300.0);
      EXPECT_LE(speed * 1 / closest2, 2 + 1e-9) << p.x;
      EXPECT_GE(speed, std::min(300.0, 2 * r2_max / 1) / 2 - 1e-9) << p.x;
      slowest = std::min(slowest, piece.speed_);
      from = to;
    }
    EXPECT_DOUBLE_EQ(slowest, 2.0);
    // Farther out than r^2 = 150 the line runs as one piece.
    EXPECT_GT(points.front().x, -std::sqrt(150.0) - 1e-9);
    // Along a radius the bed does not turn: nothing to cut.
    points.clear();
    split->SplitMove({20, 0, 0, 0}, {100, 0, 0, 0}, points);
    EXPECT_TRUE(points.empty());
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
