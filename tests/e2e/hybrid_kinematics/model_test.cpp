// The hybrid CoreXY and CoreXZ models built from a real configuration by the
// in-process motion host: the motors' steps of a move, the position from stepper
// positions, homing requests, the move check and configuration errors.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <string>
#include <vector>

#include "motionhost/internal/errors/errors.h"
#include "motionhost/internal/stepper/stepper.h"
#include "tests/e2e/kinematics_support/model_fixture.h"

namespace e2e {
namespace {

// X and Y: 0.0125 mm a step; Z: 0.0025 mm a step. Z homes upwards.
std::string Config(const std::string& kinematics, const std::string& extra = "") {
  return "[mcu]\nserial: /dev/null\n\n[printer]\nkinematics: " + kinematics +
         "\nmax_velocity: 300\nmax_accel: 3000\nmax_z_velocity: 5\n"
         "\n[stepper_x]\nstep_pin: PA0\ndir_pin: PA1\nmicrosteps: 16\nrotation_distance: 40\n"
         "endstop_pin: PB0\nposition_endstop: 0\nposition_max: 200\n"
         "\n[stepper_y]\nstep_pin: PA2\ndir_pin: PA3\nmicrosteps: 16\nrotation_distance: 40\n"
         "endstop_pin: PB1\nposition_endstop: 0\nposition_max: 200\n"
         "\n[stepper_z]\nstep_pin: PA4\ndir_pin: PA5\nmicrosteps: 16\nrotation_distance: 8\n"
         "endstop_pin: PB2\nposition_endstop: 300\nposition_max: 300\n" +
         extra;
}

using HybridModelTest = FileOutputModelTest;

TEST_F(HybridModelTest, MotorsStepTheMoveAndConvertBack) {
  struct Case {
    const char* model;
    std::map<std::string, long long> steps;  // net steps by step pin
  };
  // From (100, 100, 0) to (130, 80, 4).
  const Case cases[] = {
      // X motor X - Y: 0 -> 50.
      {"hybrid_corexy", {{"PA0", 4000}, {"PA2", -1600}, {"PA4", 1600}}},
      // X motor X - Z: 100 -> 126.
      {"hybrid_corexz", {{"PA0", 2080}, {"PA2", -1600}, {"PA4", 1600}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.model);
    Reset();
    auto h = Harness(Config(c.model));
    std::vector<double> back;
    h->Run([&] {
      auto th = h->toolhead();
      ASSERT_NE(th, nullptr);
      th->SetPosition({100, 100, 0, 0}, "xyz");
      auto st = th->Move({130, 80, 4, 0}, 100);
      ASSERT_TRUE(st) << st.error().Message();
      th->FlushStepGeneration();
      std::map<std::string, double> commanded;
      for (const auto& s : th->GetKinematics()->GetSteppers()) commanded[s->GetName()] = s->GetCommandedPosition();
      back = th->GetKinematics()->CalcPosition(commanded);
    });
    h.reset();  // closes the output file
    ASSERT_EQ(back.size(), 3u);
    EXPECT_NEAR(back[0], 130, 1e-9);
    EXPECT_NEAR(back[1], 80, 1e-9);
    EXPECT_NEAR(back[2], 4, 1e-9);
    const auto motors = Steppers();
    for (const auto& [pin, want] : c.steps) {
      ASSERT_EQ(motors.count(pin), 1u) << pin;
      EXPECT_EQ(motors.at(pin).error, "") << pin;
      EXPECT_EQ(motors.at(pin).position, want) << pin;
    }
  }
}

TEST_F(HybridModelTest, PositionFromStepperPositions) {
  struct Case {
    const char* model;
    std::map<std::string, double> steppers;
    std::vector<double> want;
  };
  const Case cases[] = {
      {"hybrid_corexy", {{"stepper_x", 30}, {"stepper_y", 20}, {"stepper_z", 5}}, {50, 20, 5}},
      {"hybrid_corexz", {{"stepper_x", 30}, {"stepper_y", 0}, {"stepper_z", 20}}, {50, 0, 20}},
      // A missing name reads 0.
      {"hybrid_corexz", {{"stepper_z", 20}}, {20, 0, 20}},
  };
  for (const auto& c : cases) {
    Reset();
    auto h = Harness(Config(c.model));
    std::vector<double> got;
    h->Run([&] {
      if (auto th = h->toolhead()) got = th->GetKinematics()->CalcPosition(c.steppers);
    });
    EXPECT_EQ(got, c.want) << c.model;
  }
}

TEST_F(HybridModelTest, HomingChecksAndLimits) {
  auto h = Harness(Config("hybrid_corexy"));
  RecordingHoming homing({0, 2});
  std::vector<std::string> checks;
  double z_speed = 0;
  h->Run([&] {
    auto th = h->toolhead();
    ASSERT_NE(th, nullptr);
    auto k = th->GetKinematics();
    ASSERT_TRUE(k->Home(homing, false));
    k->SetPosition({100, 100, 100, 0}, "xyz");
    FakeMove xz({100, 100, 100, 0}, {110, 100, 110, 0});
    ASSERT_TRUE(k->CheckMove(xz));
    z_speed = xz.speed_;
    auto* updater = dynamic_cast<zelto::kinematics::LimitUpdater*>(k.get());
    ASSERT_NE(updater, nullptr);
    updater->UpdateLimits(0, {50, 150});
    checks.push_back(CheckText(*k, {100, 100, 100, 0}, {160, 100, 100, 0}));
    k->ClearHomingState("x");
    checks.push_back(CheckText(*k, {100, 100, 100, 0}, {110, 100, 100, 0}));
    // Z is checked against Z alone.
    checks.push_back(CheckText(*k, {100, 100, 100, 0}, {100, 100, 120, 0}));
    // An unhomed axis keeps its unhomed range whatever the update.
    updater->UpdateLimits(0, {0, 200});
    checks.push_back(CheckText(*k, {100, 100, 100, 0}, {110, 100, 100, 0}));
  });
  ASSERT_EQ(homing.calls.size(), 2u);
  EXPECT_EQ(homing.calls[0].rails, (std::vector<std::string>{"stepper_x"}));
  EXPECT_EQ(homing.calls[0].movepos.X, 0);
  EXPECT_EQ(homing.calls[0].forcepos.X, 300);  // 1.5 ranges beyond the endstop at 0
  EXPECT_TRUE(std::isnan(homing.calls[0].forcepos.Y));
  EXPECT_EQ(homing.calls[1].rails, (std::vector<std::string>{"stepper_z"}));
  EXPECT_EQ(homing.calls[1].forcepos.Z, -150);  // homing upwards: 300 - 300 x 1.5
  // 10 mm of X with 10 mm of Z under max_z_velocity 5.
  EXPECT_NEAR(z_speed, 5 * std::sqrt(200.0) / 10, 1e-9);
  EXPECT_EQ(checks, (std::vector<std::string>{"Move out of range: 160.000 100.000 100.000",
                                              "Must home axis first: 110.000 100.000 100.000", "ok",
                                              "Must home axis first: 110.000 100.000 100.000"}));
}

TEST_F(HybridModelTest, ConfigurationErrors) {
  struct Case {
    const char* name;
    std::string config;
    const char* want;
  };
  const Case cases[] = {
      {"z faster than the tool head", Config("hybrid_corexz", "\n[printer]\nmax_z_velocity: 301\n"),
       "Option 'max_z_velocity' in section 'printer' must have maximum of 300.0"},
  };
  for (const auto& c : cases) EXPECT_EQ(ConfigError(c.config), c.want) << c.name;
  // The X rail has one stepper: a numbered X section is never read and is refused.
  Reset();
  auto h = Harness(Config("hybrid_corexy", "\n[stepper_x1]\nstep_pin: PA8\ndir_pin: PA9\nmicrosteps: 16\n"
                                           "rotation_distance: 40\n"));
  std::string state;
  h->Run([&] { state = h->printer().GetStateMessage().first; });
  EXPECT_EQ(state.rfind("Section 'stepper_x1' is not a valid config section", 0), 0u) << state;
}

}  // namespace
}  // namespace e2e
