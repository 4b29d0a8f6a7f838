// The rotary delta model built from a real configuration by the in-process motion
// host: home position and build volume, the move check (Z speed cap, the narrowing
// top), homing request, the calibration record and the steps of a move.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <memory>
#include <numbers>
#include <string>
#include <vector>

#include "motionhost/internal/kinematics/rotary_delta/rotary_delta.h"
#include "motionhost/internal/stepper/stepper.h"
#include "tests/e2e/kinematics_support/model_fixture.h"
#include "tests/e2e/support/zelto_client.h"

namespace e2e {
namespace {

namespace kin = zelto::kinematics;
using zelto::value::Value;

// Shoulders 33 mm out and 300 mm up, arms of 75 and 250 mm, the endstops reached with
// the effector 100 mm up in the centre; 2 pi / 16000 radians a step.
std::string Config() {
  std::string text =
      "[mcu]\nserial: /dev/null\n\n[printer]\nkinematics: rotary_delta\nmax_velocity: 300\nmax_accel: 3000\n"
      "max_z_velocity: 20\nshoulder_radius: 33\nshoulder_height: 300\n";
  for (int i = 0; i < 3; ++i) {
    text += std::string("\n[stepper_") + "abc"[i] + "]\nstep_pin: PA" + std::to_string(2 * i) + "\ndir_pin: PA" +
            std::to_string(2 * i + 1) + "\nmicrosteps: 16\ngear_ratio: 80:16\nendstop_pin: PB" + std::to_string(i) +
            "\n";
    if (i == 0) text += "position_endstop: 100\nupper_arm_length: 75\nlower_arm_length: 250\n";
  }
  return text;
}

using RotaryDeltaModelTest = FileOutputModelTest;

TEST_F(RotaryDeltaModelTest, GeometryMoveCheckHomingAndCalibration) {
  auto h = Harness(Config());
  std::shared_ptr<kin::rotary_delta::RotaryDeltaKinematics> k;
  zelto::value::Map status;
  std::vector<std::string> checks;
  FakeMove diagonal({0, 0, 50, 0}, {30, 0, 60, 0});
  RecordingHoming homing({0});
  bool same_record = false;
  h->Run([&] {
    auto th = h->toolhead();
    ASSERT_NE(th, nullptr);
    k = std::dynamic_pointer_cast<kin::rotary_delta::RotaryDeltaKinematics>(th->GetKinematics());
    ASSERT_NE(k, nullptr);
    status = k->GetStatus(0);
    checks.push_back(CheckText(*k, {0, 0, 0, 0}, {0, 0, 0, 0}));
    k->SetPosition({0, 0, 50, 0}, "xyz");
    ASSERT_TRUE(k->CheckMove(diagonal));
    // Above the narrowing start the radius is at most the height left below the top.
    ASSERT_LT(k->LimitZ(), 95);
    checks.push_back(CheckText(*k, {0, 0, 90, 0}, {4, 0, 95, 0}));
    checks.push_back(CheckText(*k, {0, 0, 90, 0}, {6, 0, 95, 0}));
    checks.push_back(CheckText(*k, {0, 0, 50, 0}, {110, 0, 50, 0}));
    // Past a linear delta's slow radii, nothing is slowed.
    FakeMove far({100, 0, 10, 0}, {-100, 0, 10, 0});
    ASSERT_TRUE(k->CheckMove(far));
    checks.push_back(std::isinf(far.speed_) ? "not slowed" : "slowed");
    ASSERT_TRUE(k->Home(homing, false));
    same_record = k->GetCalibration() == k->GetCalibration() && k->GetCalibration() != nullptr;
  });
  ASSERT_NE(k, nullptr);
  EXPECT_NEAR(k->HomePosition()[0], 0, 1e-9);
  EXPECT_NEAR(k->HomePosition()[1], 0, 1e-9);
  EXPECT_NEAR(k->HomePosition()[2], 100, 1e-9);
  // The build radius: the shorter of the upper arm's reach (33 + 75) and the lower
  // arm's (250 - 33).
  EXPECT_EQ(Member(status, {"axis_minimum"}), Value(zelto::value::List{-108.0, -108.0, 0.0, 0.0}));
  EXPECT_EQ(Member(status, {"axis_maximum"}), Value(zelto::value::List{108.0, 108.0, 100.0, 0.0}));
  EXPECT_EQ(status.Find("cone_start_z"), nullptr);
  // Any Z motion caps the speed itself, not scaled by the Z share; the acceleration stays.
  EXPECT_EQ(diagonal.speed_, 20);
  EXPECT_TRUE(std::isinf(diagonal.accel_));
  EXPECT_EQ(checks, (std::vector<std::string>{"Must home first: 0.000 0.000 0.000", "ok",
                                              "Move out of range: 6.000 0.000 95.000",
                                              "Move out of range: 110.000 0.000 50.000", "not slowed"}));
  ASSERT_EQ(homing.calls.size(), 1u);
  EXPECT_EQ(homing.calls[0].rails, (std::vector<std::string>{"stepper_a", "stepper_b", "stepper_c"}));
  EXPECT_EQ(homing.calls[0].forcepos.Z, -1);
  EXPECT_EQ(homing.calls[0].movepos.Z, k->HomePosition()[2]);
  EXPECT_TRUE(same_record);
}

TEST_F(RotaryDeltaModelTest, AGeometryTheArmsCannotMakeIsRefusedAtStart) {
  struct Case {
    const char* name;
    std::string extra;
    const char* want;
  };
  const Case cases[] = {
      // 400 mm above the shoulders, past the 325 mm of both arms: the host got ready, and
      // every G28 then failed with "Must home first".
      {"endstop out of reach", "\n[stepper_b]\nposition_endstop: 700\n",
       "Option 'position_endstop' in section 'stepper_b' is out of the arms' reach: they cannot hold the effector "
       "700.000mm high in the centre"},
      // Lower arms shorter than the shoulders' radius: 30 - 33 < 0, which squared read as
      // a build radius of 3 mm.
      {"lower arms shorter than the shoulder radius",
       "\n[stepper_a]\nposition_endstop: 250\nlower_arm_length: 30\n",
       "Options 'shoulder_radius' and 'lower_arm_length' leave no build area: build radius -3.00mm"},
  };
  for (const Case& c : cases) EXPECT_EQ(ConfigError(Config() + c.extra), c.want) << c.name;
}

TEST_F(RotaryDeltaModelTest, ShouldersStepTheMoveAndConvertBack) {
  auto h = Harness(Config());
  std::vector<std::vector<double>> trips;
  std::map<std::string, double> start, end;
  h->Run([&] {
    auto th = h->toolhead();
    ASSERT_NE(th, nullptr);
    auto k = th->GetKinematics();
    th->SetPosition({0, 0, 50, 0}, "xyz");
    for (const auto& s : k->GetSteppers()) start[s->GetName()] = s->CalcPositionFromCoord(0, 0, 50);
    auto st = th->Move({40, -30, 20, 0}, 100);
    ASSERT_TRUE(st) << st.error().Message();
    th->FlushStepGeneration();
    for (const auto& s : k->GetSteppers()) end[s->GetName()] = s->CalcPositionFromCoord(40, -30, 20);
    for (const auto& p : std::vector<std::vector<double>>{{0, 0, 0}, {40, -30, 20}, {-80, 50, 5}}) {
      std::map<std::string, double> angles;
      for (const auto& s : k->GetSteppers()) angles[s->GetName()] = s->CalcPositionFromCoord(p[0], p[1], p[2]);
      auto back = k->CalcPosition(angles);
      back.insert(back.end(), p.begin(), p.end());
      trips.push_back(back);
    }
  });
  h.reset();  // closes the output file
  for (const auto& t : trips) {
    ASSERT_EQ(t.size(), 6u);
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(t[i], t[i + 3], 1e-9);
  }
  const auto motors = Steppers();
  const double step = 2 * std::numbers::pi / 16000;
  const char* names[] = {"stepper_a", "stepper_b", "stepper_c"};
  for (int i = 0; i < 3; ++i) {
    const std::string pin = "PA" + std::to_string(2 * i);
    ASSERT_EQ(motors.count(pin), 1u) << pin;
    EXPECT_EQ(motors.at(pin).error, "");
    EXPECT_NEAR(static_cast<double>(motors.at(pin).position), (end[names[i]] - start[names[i]]) / step, 1.0) << pin;
  }
}

}  // namespace
}  // namespace e2e
