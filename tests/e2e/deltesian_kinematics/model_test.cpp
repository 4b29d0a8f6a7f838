// The deltesian model built from a real configuration by the in-process motion host:
// the ranges it derives from the arms, the move check with its homing-move exemption,
// the pillars' Z ceiling and the slow zones, homing requests and the steps of a move.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "motionhost/internal/errors/errors.h"
#include "motionhost/internal/kinematics/deltesian/deltesian.h"
#include "motionhost/internal/stepper/stepper.h"
#include "tests/e2e/kinematics_support/model_fixture.h"
#include "tests/e2e/support/zelto_client.h"

namespace e2e {
namespace {

namespace kin = zelto::kinematics;
using zelto::value::Value;

// Columns 100 mm either side of the centre, arms of 200 mm, carriages' endstops at 250.
std::string Config(const std::string& extra_printer = "") {
  return "[mcu]\nserial: /dev/null\n\n[printer]\nkinematics: deltesian\nmax_velocity: 300\nmax_accel: 3000\n"
         "max_z_velocity: 20\n" +
         extra_printer +
         "\n[stepper_left]\nstep_pin: PA0\ndir_pin: PA1\nmicrosteps: 16\nrotation_distance: 40\n"
         "endstop_pin: PB0\nposition_endstop: 250\narm_x_length: 100\narm_length: 200\n"
         "\n[stepper_right]\nstep_pin: PA2\ndir_pin: PA3\nmicrosteps: 16\nrotation_distance: 40\n"
         "endstop_pin: PB1\n"
         "\n[stepper_y]\nstep_pin: PA4\ndir_pin: PA5\nmicrosteps: 16\nrotation_distance: 40\n"
         "endstop_pin: PB2\nposition_endstop: 0\nposition_max: 200\n";
}

// The pillars' ceiling at the range's edge: the right carriage's arm nearly level.
const double kZMax = 250 + std::sqrt(30000.0) - std::sqrt(40000.0 - 1.0);

using DeltesianModelTest = FileOutputModelTest;

TEST_F(DeltesianModelTest, RangesFromTheArmsAndTheirErrors) {
  auto h = Harness(Config());
  std::shared_ptr<kin::deltesian::DeltesianKinematics> k;
  zelto::value::Map status;
  h->Run([&] {
    auto th = h->toolhead();
    ASSERT_NE(th, nullptr);
    k = std::dynamic_pointer_cast<kin::deltesian::DeltesianKinematics>(th->GetKinematics());
    ASSERT_NE(k, nullptr);
    status = k->GetStatus(0);
  });
  ASSERT_NE(k, nullptr);
  // cos(5 degrees) x 200 - 100 = 99.24: the X range is whole millimetres inside it.
  EXPECT_EQ(Member(status, {"axis_minimum"}), Value(zelto::value::List{-99.0, 0.0, 0.0, 0.0}));
  EXPECT_EQ(Member(status, {"axis_maximum"}), Value(zelto::value::List{99.0, 200.0, kZMax, 0.0}));
  EXPECT_NEAR(k->HomeZ(), 250, 1e-9);
  EXPECT_NEAR(std::sqrt(k->SlowX2()), 89.74, 0.005);
  EXPECT_NEAR(std::sqrt(k->VerySlowX2()), 94.67, 0.005);

  struct Case {
    const char* name;
    std::string config;
    const char* want;
  };
  const Case cases[] = {
      {"print width beyond the arms' reach", Config("print_width: 199\n"),
       "Option 'print_width' in section 'printer' must have maximum of 198.0"},
      {"minimum above the ceiling", Config("minimum_z_position: 224\n"),
       "Option 'minimum_z_position' in section 'printer' must have maximum of 223.2"},
      // cos(5 degrees) x 100.5 - 100 = 0.12: no whole millimetre of X either side.
      {"arms 0.5 mm longer than their offset", Config() + "\n[stepper_left]\narm_length: 100.5\n",
       "Options 'arm_length', 'arm_x_length' and 'min_angle' leave no X range: 0.00mm to 0.00mm"},
      // Arms kept vertical on 150 mm arms 100 mm out: the X range runs backwards and the
      // ceiling at its edges is not a number, which no status reply could carry.
      {"arms held vertical", Config("min_angle: 90\n") + "\n[stepper_left]\narm_length: 150\n",
       "Options 'arm_length', 'arm_x_length' and 'min_angle' leave no X range: 100.00mm to -100.00mm"},
      // Endstops so low that the ceiling at the X edges lies below Z 0: every Z move was
      // out of range.
      {"no Z range", Config() + "\n[stepper_left]\nposition_endstop: 0\n",
       "Options 'position_endstop', 'arm_length' and 'arm_x_length' leave no Z range: the carriages hold the tool "
       "at most -26.79mm high at the X range's edges, 'minimum_z_position' is 0.00mm"},
      // Arms 104 mm long 100 mm out are flatter than 3:1 everywhere: the slowing
      // thresholds come out negative.
      {"arms flatter than the slow ratio", Config() + "\n[stepper_left]\narm_length: 104\n",
       "Option 'slow_ratio' in section 'printer' would slow every X move: the arms are flatter than it everywhere "
       "(moves slowed past -1.34mm and 1.23mm); lower it, or set 0 to slow no move"},
  };
  for (const auto& c : cases) EXPECT_EQ(ConfigError(c.config).substr(0, std::string(c.want).size()), c.want) << c.name;
}

TEST_F(DeltesianModelTest, MoveCheckHomingExemptionCeilingAndSlowZones) {
  struct Case {
    const char* name;
    kin::Coord start, end;
    std::string want;
    double speed;  // INFINITY: not limited
  };
  auto h = Harness(Config());
  std::vector<std::string> unhomed;
  h->Run([&] {
    auto th = h->toolhead();
    ASSERT_NE(th, nullptr);
    auto k = th->GetKinematics();
    unhomed.push_back(CheckText(*k, {0, 0, 0, 0}, {10, 0, 0, 0}));
    k->SetPosition({0, 0, 0, 0}, "y");
    unhomed.push_back(CheckText(*k, {0, 0, 0, 0}, {0, 10, 0, 0}));  // Y alone is homed
    unhomed.push_back(CheckText(*k, {0, 0, 0, 0}, {0, 0, 10, 0}));
    k->SetPosition({0, 0, 0, 0}, "xyz");
    const double home_z = std::dynamic_pointer_cast<kin::deltesian::DeltesianKinematics>(k)->HomeZ();
    const Case cases[] = {
        {"inside", {0, 0, 5, 0}, {50, 100, 5, 0}, "ok", INFINITY},
        {"past the X range", {0, 0, 5, 0}, {99.5, 0, 5, 0}, "Move out of range: 99.500 0.000 5.000", 0},
        // Above the range's ceiling but under the pillars at x = 0 (250 there).
        {"under the pillars", {0, 0, 200, 0}, {0, 0, 240, 0}, "ok", 20},
        {"over the pillars", {0, 0, 200, 0}, {0, 0, 251, 0}, "Move out of range: 0.000 0.000 251.000", 0},
        // The way back to the endstops: (0, y, home Z) without Y motion.
        {"homing move", {20, 50, 200, 0}, {0, 50, home_z, 0}, "ok", 20 * std::hypot(20.0, home_z - 200) / (home_z - 200)},
        {"near the home position", {20, 50, 200, 0}, {0, 50, home_z + 1e-9, 0}, "Move out of range: 0.000 50.000 250.000", 0},
        {"slow zone", {0, 0, 5, 0}, {90, 0, 5, 0}, "ok", 150},
        {"very slow zone", {95, 0, 5, 0}, {60, 0, 5, 0}, "ok", 75},
        {"no X travel far out", {95, 0, 5, 0}, {95, 50, 5, 0}, "ok", INFINITY},
    };
    for (const auto& c : cases) {
      FakeMove m(c.start, c.end);
      auto st = k->CheckMove(m);
      EXPECT_EQ(st ? std::string("ok") : st.error().Message(), c.want) << c.name;
      if (!st) continue;
      if (std::isinf(c.speed)) {
        EXPECT_TRUE(std::isinf(m.speed_)) << c.name;
      } else {
        EXPECT_NEAR(m.speed_, c.speed, 1e-9) << c.name;
      }
    }
  });
  EXPECT_EQ(unhomed, (std::vector<std::string>{"Must home axis first: 10.000 0.000 0.000", "ok",
                                               "Must home axis first: 0.000 0.000 10.000"}));
}

TEST_F(DeltesianModelTest, XAndZHomeTogetherAndYAlone) {
  auto h = Harness(Config());
  RecordingHoming z_only({2}), y_only({1});
  h->Run([&] {
    auto th = h->toolhead();
    ASSERT_NE(th, nullptr);
    ASSERT_TRUE(th->GetKinematics()->Home(z_only, false));
    ASSERT_TRUE(th->GetKinematics()->Home(y_only, false));
  });
  ASSERT_EQ(z_only.calls.size(), 1u);
  EXPECT_EQ(z_only.calls[0].rails, (std::vector<std::string>{"stepper_left", "stepper_right"}));
  EXPECT_EQ(z_only.calls[0].movepos.X, 0);
  EXPECT_NEAR(z_only.calls[0].movepos.Z, 250, 1e-9);
  EXPECT_NEAR(z_only.calls[0].forcepos.Z, -1.5 * std::sqrt(30000.0), 1e-9);
  EXPECT_TRUE(std::isnan(z_only.calls[0].movepos.Y));
  ASSERT_EQ(y_only.calls.size(), 1u);
  EXPECT_EQ(y_only.calls[0].rails, (std::vector<std::string>{"stepper_y"}));
  EXPECT_EQ(y_only.calls[0].movepos.Y, 0);
  EXPECT_EQ(y_only.calls[0].forcepos.Y, 300);
  EXPECT_TRUE(std::isnan(y_only.calls[0].movepos.X));
}

TEST_F(DeltesianModelTest, CarriagesStepTheMoveAndConvertBack) {
  const auto height = [](double arm_x, double x, double z) {
    return std::sqrt(40000.0 - (x - arm_x) * (x - arm_x)) + z;
  };
  auto h = Harness(Config());
  std::vector<double> back;
  h->Run([&] {
    auto th = h->toolhead();
    ASSERT_NE(th, nullptr);
    th->SetPosition({0, 100, 50, 0}, "xyz");
    auto st = th->Move({-40, 120, 30, 0}, 100);
    ASSERT_TRUE(st) << st.error().Message();
    st = th->Move({60, 80, 70, 0}, 100);
    ASSERT_TRUE(st) << st.error().Message();
    th->FlushStepGeneration();
    auto k = th->GetKinematics();
    std::map<std::string, double> heights;
    for (const auto& s : k->GetSteppers()) heights[s->GetName()] = s->CalcPositionFromCoord(25, 40, 60);
    back = k->CalcPosition(heights);
  });
  h.reset();  // closes the output file
  ASSERT_EQ(back.size(), 3u);
  EXPECT_NEAR(back[0], 25, 1e-9);
  EXPECT_NEAR(back[1], 40, 1e-9);
  EXPECT_NEAR(back[2], 60, 1e-9);
  const auto motors = Steppers();
  ASSERT_EQ(motors.size(), 3u);
  EXPECT_EQ(motors.at("PA0").position, std::llround((height(-100, 60, 70) - height(-100, 0, 50)) / 0.0125));
  EXPECT_EQ(motors.at("PA2").position, std::llround((height(100, 60, 70) - height(100, 0, 50)) / 0.0125));
  EXPECT_EQ(motors.at("PA4").position, std::llround(-20 / 0.0125));
}

}  // namespace
}  // namespace e2e
