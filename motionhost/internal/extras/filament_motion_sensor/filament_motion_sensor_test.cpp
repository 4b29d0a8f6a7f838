// The filament motion sensor on the filament sensors' test printer: an extruder stand-in
// whose filament position the test sets, the encoder's pin reported through the board's
// button group, and the runout script recorded.
#include "motionhost/internal/extras/filament_motion_sensor/filament_motion_sensor.h"

#include <gtest/gtest.h>

#include "motionhost/internal/extras/filament_switch_sensor/extruder_position.h"
#include "motionhost/internal/extras/filament_switch_sensor/testing/sensor_fixture.h"

namespace zelto::extras::filament_motion_sensor {
namespace {

class FakeExtruder final : public configfile::PrinterObject, public filament_switch_sensor::PastPositionSource {
 public:
  double FindPastPosition(double) const override { return position; }
  double position = 0;
};

class MotionSensorTest : public filament_switch_sensor::testing::SensorFixture {
 protected:
  void SetUp() override {
    Init({Register, [this] { buttons::testing::RegisterObjectModule("test_extruder", "extruder", extruder_); }});
  }
  common::Status SetupSensor(const std::string& options = "") {
    return Setup("[test_extruder]\n[filament_motion_sensor encoder]\nswitch_pin: PA3\nextruder: extruder\n"
                 "pause_on_runout: false\nrunout_gcode: REC L=runout\n" + options);
  }
  bool Detected() {
    return Object<EncoderSensor>("filament_motion_sensor encoder")->GetStatus(0).Find("filament_detected")->AsBool();
  }
  // The encoder's pin toggles.
  void Pulse(double when) {
    At(when, [this] { PinStates(++pulses_ % 2); }, when + 0.01);
  }

  std::shared_ptr<FakeExtruder> extruder_ = std::make_shared<FakeExtruder>();
  int pulses_ = 0;
};

TEST_F(MotionSensorTest, SevenMillimetresWithoutAPulseIsARunout) {
  ASSERT_TRUE(SetupSensor().has_value());
  // Sampling starts at ready: the threshold lies ahead, so the filament counts as
  // present without any pulse.
  RunUntil(0.5);
  EXPECT_TRUE(Detected());
  idle_->state = "Printing";
  // Pulses move the threshold along: 6.9 mm after each is still present.
  extruder_->position = 5.;
  Pulse(3.);
  extruder_->position = 11.9;
  RunUntil(4.);
  EXPECT_TRUE(Detected());
  EXPECT_TRUE(ran_.empty());
  // 7 mm without a pulse: absent, and the runout script runs.
  extruder_->position = 12.;
  RunUntil(5.);
  EXPECT_FALSE(Detected());
  ASSERT_EQ(ran_.size(), 2u);
  EXPECT_EQ(ran_[0].substr(5), "REC L=runout");
  // A pulse after the threshold reports presence again and moves it on.
  Pulse(9.);
  EXPECT_TRUE(Detected());
  extruder_->position = 18.9;
  RunUntil(10.);
  EXPECT_TRUE(Detected());
}

TEST_F(MotionSensorTest, RetractionNeverLooksLikeARunout) {
  ASSERT_TRUE(SetupSensor().has_value());
  idle_->state = "Printing";
  extruder_->position = -50.;
  RunUntil(5.);
  EXPECT_TRUE(Detected());
  EXPECT_TRUE(ran_.empty());
}

TEST_F(MotionSensorTest, SamplingFollowsTheIdleTimeoutsEvents) {
  ASSERT_TRUE(SetupSensor().has_value());
  RunUntil(1.);
  // Stopped: the extruder runs away unnoticed.
  (void)printer_->SendEvent("idle_timeout:idle");
  extruder_->position = 100.;
  RunUntil(3.);
  EXPECT_TRUE(Detected());
  // Printing: sampling resumes at once.
  idle_->state = "Printing";
  At(4., [this] { (void)printer_->SendEvent("idle_timeout:printing"); }, 4.1);
  EXPECT_FALSE(Detected());
}

TEST_F(MotionSensorTest, WithoutItsExtruderTheSensorDoesNothing) {
  ASSERT_TRUE(Setup("[filament_motion_sensor encoder]\nswitch_pin: PA3\nextruder: extruder9\n").has_value());
  Pulse(3.);
  RunUntil(5.);
  EXPECT_FALSE(Detected());
}

TEST_F(MotionSensorTest, ConfigurationErrors) {
  auto st = SetupSensor("detection_length: 0\n");
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), "Option 'detection_length' in section 'filament_motion_sensor encoder' must be above 0.0");
}

}  // namespace
}  // namespace zelto::extras::filament_motion_sensor
