#include "motionhost/internal/extras/servo/servo.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "motionhost/internal/extras/output_common/testing/outputs_fixture.h"

namespace zelto::extras::servo {
namespace {

using testing::SameChanges;

TEST(ServoScaleTest, AnglesAndWidthsBecomeDuties) {
  const ServoScale defaults;
  struct Case {
    const char* what;
    double duty;
    double want;
  };
  const Case cases[] = {
      {"angle 90", defaults.PWMFromAngle(90.), 0.075},
      {"angle 0", defaults.PWMFromAngle(0.), 0.05},
      {"angle 200 (beyond the maximum)", defaults.PWMFromAngle(200.), 0.1},
      {"angle -10", defaults.PWMFromAngle(-10.), 0.05},
      {"width 0: no pulses", defaults.PWMFromPulseWidth(0.), 0.},
      {"width 0.0005 (below the minimum)", defaults.PWMFromPulseWidth(0.0005), 0.05},
      {"width 0.0015", defaults.PWMFromPulseWidth(0.0015), 0.075},
      {"width 0.003 (beyond the maximum)", defaults.PWMFromPulseWidth(0.003), 0.1},
      {"270 degree servo at 135", ServoScale{0.0005, 0.0025, 270.}.PWMFromAngle(135.), 0.075},
  };
  for (const Case& c : cases) EXPECT_NEAR(c.duty, c.want, 1e-12) << c.what;
}

class ServoTest : public testing::OutputsFixture {
 protected:
  void SetUp() override { Register(); }
};

TEST_F(ServoTest, SetServoQueuesTheDutyAndWidthWinsOverAngle) {
  ASSERT_TRUE(BuildOutputs("[servo arm]\npin: rec:S\ninitial_angle: 90\n"));
  auto s = LoadAs<PrinterServo>("servo arm");
  ASSERT_TRUE(s);
  const auto& pin = *rec_.pwm.at("S");
  EXPECT_EQ(pin.cycle_time, 0.02);
  EXPECT_FALSE(pin.hardware);
  EXPECT_EQ(pin.max_duration, 0.);
  EXPECT_NEAR(pin.start, 0.075, 1e-12);
  EXPECT_EQ(pin.shutdown, 0.);
  EXPECT_EQ(*s->GetStatus(0.).Find("value"), value::Value(0.)) << "whatever the initial angle";
  ASSERT_TRUE(TryConnect().has_value());
  Ready();

  // The initial duty again is still sent: the status knows only what was sent.
  ASSERT_TRUE(Run("SET_SERVO SERVO=arm ANGLE=90").has_value());
  mq_->Flush(2.);
  toolhead_->last_move_time = 3.;
  ASSERT_TRUE(Run("SET_SERVO SERVO=arm WIDTH=0.002 ANGLE=0").has_value());
  mq_->Flush(4.);
  EXPECT_TRUE(SameChanges(pin.changes, {{1., 0.075}, {3., 0.1}}));
  EXPECT_EQ(*s->GetStatus(0.).Find("value"), value::Value(0.1));
  EXPECT_EQ(ErrorText(Run("SET_SERVO SERVO=arm")), "Error on 'SET_SERVO SERVO=arm': missing ANGLE");
  EXPECT_EQ(ErrorText(Run("SET_SERVO SERVO=arm WIDTH=x")), "Error on 'SET_SERVO SERVO=arm WIDTH=x': unable to parse x");
}

// On a microcontroller's software-PWM pin a change starts with a PWM cycle: the cycle
// grid runs from the pin's start clock (0.2 s with the file-output clock) in 20 ms steps.
TEST_F(ServoTest, ChangesWaitForTheNextCycleOfAMicrocontrollerPin) {
  ASSERT_TRUE(BuildOutputs("[servo arm]\npin: PA7\ninitial_angle: 45\n"));
  ASSERT_TRUE(LoadAs<PrinterServo>("servo arm"));
  ASSERT_TRUE(TryConnect().has_value());
  Ready();
  toolhead_->hold = true;
  // 0.7 ms into a cycle: the next one, at 1.02 s. 0.3 ms into one (1.1403 s, the grid
  // now running from 1.02 s): that cycle's start, 1.14 s.
  ASSERT_TRUE(Run("SET_SERVO SERVO=arm ANGLE=90").has_value());
  toolhead_->Release(1.0007);
  mq_->Flush(1.1);
  ASSERT_TRUE(Run("SET_SERVO SERVO=arm ANGLE=180").has_value());
  toolhead_->Release(1.1403);
  mq_->Flush(2.);
  std::vector<std::string> sent;
  for (const auto& line : DecodedOutput()) {
    if (line.find("queue_digital_out") != std::string::npos) sent.push_back(line.substr(line.find("queue_digital_out")));
  }
  // 16 MHz: 20 ms is 320000 ticks; 1.5 ms and 2 ms pulses are 24000 and 32000 ticks.
  EXPECT_EQ(sent, (std::vector<std::string>{"queue_digital_out oid=0 clock=3200000 on_ticks=20000",
                                            "queue_digital_out oid=0 clock=16320000 on_ticks=24000",
                                            "queue_digital_out oid=0 clock=18240000 on_ticks=32000"}));
}

TEST_F(ServoTest, ConfigurationErrors) {
  const std::pair<const char*, const char*> cases[] = {
      {"[servo s]\npin: rec:S\ninitial_angle: 400\n",
       "Option 'initial_angle' in section 'servo s' must have maximum of 360.0"},
      {"[servo s]\npin: rec:S\nminimum_pulse_width: 0.001\nmaximum_pulse_width: 0.001\n",
       "Option 'maximum_pulse_width' in section 'servo s' must be above 0.001"},
      {"[servo s]\npin: rec:S\nmaximum_pulse_width: 0.02\n",
       "Option 'maximum_pulse_width' in section 'servo s' must be below 0.02"},
      // The angle conversion divides by the maximum angle.
      {"[servo s]\npin: rec:S\nmaximum_servo_angle: 0\n",
       "Option 'maximum_servo_angle' in section 'servo s' must be above 0.0"},
      {"[servo s]\npin: rec:S\ninitial_pulse_width: 0.0025\n",
       "Option 'initial_pulse_width' in section 'servo s' must have maximum of 0.002"},
      {"[servo s]\n", "Option 'pin' in section 'servo s' must be specified"},
  };
  for (auto [sections, want] : cases) {
    ASSERT_TRUE(BuildOutputs(sections));
    EXPECT_EQ(ErrorText(Load("servo s")), want) << sections;
    TearDown();
  }
}

}  // namespace
}  // namespace zelto::extras::servo
