#include "motionhost/internal/extras/temperature_fan/temperature_fan.h"

#include <gtest/gtest.h>

#include <thread>

#include "motionhost/internal/extras/fan/testing/fans_fixture.h"

namespace zelto::extras::temperature_fan {
namespace {

class TemperatureFanTest : public testing::FansFixture {
 protected:
  void SetUp() override {
    if (!printer::LookupModule("temperature_fan")) Register();
  }
  std::shared_ptr<TemperatureFan> Start(const std::string& options) {
    auto st = BuildFans("[temperature_fan box]\npin: rec:F\nkick_start_time: 0\nsensor_type: fake\nmin_temp: 0\n" +
                        options);
    EXPECT_TRUE(st.has_value()) << ErrorText(st);
    if (!st) return nullptr;
    EXPECT_TRUE(TryConnect().has_value());
    Ready();
    return printer_->LookupAs<TemperatureFan>("temperature_fan box");
  }
  // One reading, handed to the reactor as a receive thread would, and run there.
  void Reading(double read_time, double temp) {
    sensors_.back()->callback(read_time, temp);
    Pump();
  }
  // Runs the reactor until what was handed to it so far has run: the end is queued
  // behind it from inside the running reactor, which also wakes the queue.
  void Pump() {
    reactor_->RegisterCallback([this](double) {
      reactor_->RegisterAsyncCallback([this](double) {
        reactor_->End();
        return value::Value();
      });
      return value::Value();
    });
    ASSERT_TRUE(reactor_->Run().has_value());
  }
  double FanSpeed() { return Speed("temperature_fan box"); }
};

TEST_F(TemperatureFanTest, DefaultTargetIsFortyOrTheMaximum) {
  auto tf = Start("max_temp: 60\ncontrol: watermark\n");
  ASSERT_TRUE(tf);
  EXPECT_EQ(tf->GetTemp(0.).second, 40.);
  TearDown();
  tf = Start("max_temp: 35\ncontrol: watermark\n");
  ASSERT_TRUE(tf);
  EXPECT_EQ(tf->GetTemp(0.).second, 35.);
}

TEST_F(TemperatureFanTest, WatermarkSwitchesBetweenOffAndMaxSpeed) {
  ASSERT_TRUE(Start("max_temp: 80\ntarget_temp: 40\ncontrol: watermark\nmax_delta: 2\nmax_speed: 0.9\n"));
  const std::pair<double, double> readings[] = {{45., 0.9}, {41., 0.9}, {38.5, 0.9}, {37.9, 0.}, {41., 0.}, {42., 0.9}};
  double t = 1.;
  for (auto [temp, speed] : readings) {
    Reading(t += 1., temp);
    EXPECT_EQ(FanSpeed(), speed) << temp;
  }
}

TEST_F(TemperatureFanTest, PidRunsFastWhenWarmAndAtMinSpeedWhenCold) {
  ASSERT_TRUE(Start("max_temp: 80\ntarget_temp: 40\ncontrol: pid\npid_Kp: 1000\npid_Ki: 0\npid_Kd: 0\n"
                    "min_speed: 0.3\n"));
  Reading(1., 45.);
  EXPECT_EQ(FanSpeed(), 1.);
  Reading(5., 10.);
  EXPECT_EQ(FanSpeed(), 0.3);
}

TEST_F(TemperatureFanTest, SpeedsAreFlooredSuppressedAndRefreshed) {
  auto tf = Start("max_temp: 80\ncontrol: watermark\nmin_speed: 0.3\n");
  ASSERT_TRUE(tf);
  auto& pwm = rec_.pwm.at("F")->changes;
  tf->SetTFSpeed(1., 0.2);  // floored to min_speed
  EXPECT_EQ(FanSpeed(), 0.3);
  tf->SetTFSpeed(2., 0.);  // 0 stays 0
  EXPECT_EQ(FanSpeed(), 0.);
  tf->SetTFSpeed(3., 0.5);
  tf->SetTFSpeed(4., 0.53);  // a small change: suppressed...
  EXPECT_EQ(FanSpeed(), 0.5);
  tf->SetTFSpeed(7.05, 0.53);  // ...until 3.75 s after the speed's own time (3 + 0.3)
  EXPECT_EQ(FanSpeed(), 0.53);
  tf->SetTFSpeed(7.5, 0.59);  // a change of 0.06 goes at once
  EXPECT_EQ(FanSpeed(), 0.59);
  const std::size_t sent = pwm.size();
  ASSERT_TRUE(tf->SetTemp(0.).has_value());
  tf->SetTFSpeed(8., 1.);  // target 0: off, whatever the control asks
  EXPECT_EQ(FanSpeed(), 0.);
  // Each speed goes out one report interval after the reading.
  EXPECT_NEAR(pwm.back().time, 8.3, 1e-9);
  EXPECT_EQ(pwm.size(), sent + 1);
}

TEST_F(TemperatureFanTest, SetTargetCommand) {
  auto tf = Start("max_temp: 80\ntarget_temp: 45\ncontrol: watermark\nmin_speed: 0.2\nmax_speed: 0.9\n");
  ASSERT_TRUE(tf);
  ASSERT_TRUE(Run("SET_TEMPERATURE_FAN_TARGET TEMPERATURE_FAN=box TARGET=50").has_value());
  EXPECT_EQ(tf->GetTemp(0.).second, 50.);
  // Without TARGET the configured target comes back.
  ASSERT_TRUE(Run("SET_TEMPERATURE_FAN_TARGET TEMPERATURE_FAN=box MIN_SPEED=0.4").has_value());
  EXPECT_EQ(tf->GetTemp(0.).second, 45.);
  EXPECT_EQ(tf->GetMinSpeed(), 0.4);
  const std::pair<const char*, const char*> cases[] = {
      {"SET_TEMPERATURE_FAN_TARGET TEMPERATURE_FAN=box TARGET=90",
       "Requested temperature (90.0) out of range (0.0:80.0)"},
      {"SET_TEMPERATURE_FAN_TARGET TEMPERATURE_FAN=box TARGET=60 MIN_SPEED=0.8 MAX_SPEED=0.5",
       "Requested min speed (0.8) is greater than max speed (0.5)"},
      {"SET_TEMPERATURE_FAN_TARGET TEMPERATURE_FAN=box MIN_SPEED=-2 MAX_SPEED=0.5",
       "Requested min speed (-2.0) out of range (0.0 : 1.0)"},
      {"SET_TEMPERATURE_FAN_TARGET TEMPERATURE_FAN=box MIN_SPEED=0.1 MAX_SPEED=1.5",
       "Requested max speed (1.5) out of range (0.0 : 1.0)"},
  };
  for (auto [line, want] : cases) EXPECT_EQ(ErrorText(Run(line)), want) << line;
  // The target of a refused limit stays; a refused maximum leaves the new minimum.
  EXPECT_EQ(tf->GetTemp(0.).second, 45.);
  EXPECT_EQ(tf->GetMinSpeed(), 0.1);
  EXPECT_EQ(tf->GetMaxSpeed(), 0.9);
  ASSERT_TRUE(Run("SET_TEMPERATURE_FAN_TARGET TEMPERATURE_FAN=box TARGET=0").has_value());
  Reading(1., 70.);
  EXPECT_EQ(FanSpeed(), 0.);
}

TEST_F(TemperatureFanTest, StatusRoundsTheTemperatureHalfToEven) {
  auto tf = Start("max_temp: 80\ncontrol: watermark\n");
  ASSERT_TRUE(tf);
  Reading(1., 35.125);
  EXPECT_EQ(tf->GetStatus(0.).Find("temperature")->AsNumber(), 35.12);
  Reading(2., 35.375);
  const value::Value status = tf->GetStatus(0.);
  EXPECT_EQ(status.Find("temperature")->AsNumber(), 35.38);
  EXPECT_EQ(status.Find("target")->AsNumber(), 40.);
  EXPECT_TRUE(status.Find("rpm")->IsNull());
}

// Readings from another thread reach the fan only through the reactor.
TEST_F(TemperatureFanTest, ReadingsFromAReceiveThreadRunOnTheReactor) {
  auto tf = Start("max_temp: 80\ncontrol: watermark\n");
  ASSERT_TRUE(tf);
  std::thread receive([&] {
    for (int i = 0; i < 200; ++i) sensors_.back()->callback(1. + 0.3 * i, 30. + (i % 40));
  });
  receive.join();
  Pump();
  EXPECT_EQ(tf->GetTemp(0.).first, 30. + 199 % 40);
  EXPECT_EQ(FanSpeed(), 1.);
}

}  // namespace
}  // namespace zelto::extras::temperature_fan
