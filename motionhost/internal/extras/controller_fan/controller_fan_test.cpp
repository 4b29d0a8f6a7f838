#include "motionhost/internal/extras/controller_fan/controller_fan.h"

#include <gtest/gtest.h>

#include "motionhost/internal/extras/fan/testing/fans_fixture.h"

namespace zelto::extras::controller_fan {
namespace {

class ControllerFanTest : public testing::FansFixture {
 protected:
  void SetUp() override {
    if (!printer::LookupModule("controller_fan")) Register();
  }
  common::Status Start(const std::string& options) {
    RETURN_IF_ERROR(BuildFans(Heater("extruder", "rec:H") + "[controller_fan cf]\npin: rec:F\nkick_start_time: 0\n" +
                              options));
    RETURN_IF_ERROR(TryConnect());
    fan_ = printer_->LookupAs<ControllerFan>("controller_fan cf");
    return common::Ok();
  }
  // The speeds of `checks` checks a second apart, from `t` on.
  std::vector<double> Checks(double& t, int checks) {
    std::vector<double> out;
    for (int i = 0; i < checks; ++i, t += 1.) {
      fan_->Callback(t);
      out.push_back(Speed("controller_fan cf"));
    }
    return out;
  }
  std::shared_ptr<ControllerFan> fan_;
};

TEST_F(ControllerFanTest, RunsWhileAHeaterHasATargetThenIdlesThenStops) {
  ASSERT_TRUE(Start("fan_speed: 0.8\nidle_speed: 0.4\nidle_timeout: 3\n").has_value());
  double t = 1.;
  // Off after start-up until something is active.
  EXPECT_EQ(Checks(t, 2), (std::vector<double>{0., 0.}));
  ASSERT_TRUE(HeaterOf("extruder")->SetTemp(200.).has_value());
  EXPECT_EQ(Checks(t, 2), (std::vector<double>{0.8, 0.8}));
  ASSERT_TRUE(HeaterOf("extruder")->SetTemp(0.).has_value());
  EXPECT_EQ(Checks(t, 5), (std::vector<double>{0.4, 0.4, 0.4, 0., 0.}));
}

TEST_F(ControllerFanTest, IdleSpeedDefaultsToFanSpeedAndTimeoutZeroStopsAtOnce) {
  ASSERT_TRUE(Start("fan_speed: 0.6\nidle_timeout: 0\n").has_value());
  double t = 1.;
  ASSERT_TRUE(HeaterOf("extruder")->SetTemp(100.).has_value());
  EXPECT_EQ(Checks(t, 1), (std::vector<double>{0.6}));
  ASSERT_TRUE(HeaterOf("extruder")->SetTemp(0.).has_value());
  EXPECT_EQ(Checks(t, 1), (std::vector<double>{0.}));
  TearDown();
  ASSERT_TRUE(Start("fan_speed: 0.6\nidle_timeout: 1\n").has_value());
  t = 1.;
  ASSERT_TRUE(HeaterOf("extruder")->SetTemp(100.).has_value());
  (void)Checks(t, 1);
  ASSERT_TRUE(HeaterOf("extruder")->SetTemp(0.).has_value());
  EXPECT_EQ(Checks(t, 2), (std::vector<double>{0.6, 0.}));
}

TEST_F(ControllerFanTest, ConnectErrors) {
  EXPECT_EQ(ErrorText(Start("stepper: stepper_q\n")),
            "One or more of these steppers are unknown: ['stepper_q'] (valid steppers are: )");
  TearDown();
  ASSERT_TRUE(BuildFans("[controller_fan cf]\npin: rec:F\n").has_value());
  EXPECT_EQ(ErrorText(TryConnect()), "Unknown heater 'extruder'");
}

}  // namespace
}  // namespace zelto::extras::controller_fan
