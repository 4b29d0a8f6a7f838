// Filament switch sensors and their runout helper on the filament sensors' test
// printer.
#include "motionhost/internal/extras/filament_switch_sensor/switch_sensor.h"

#include <gtest/gtest.h>

#include "motionhost/internal/extras/filament_switch_sensor/testing/sensor_fixture.h"

namespace zelto::extras::filament_switch_sensor {
namespace {

class RunoutTest : public testing::SensorFixture {
 protected:
  void SetUp() override { Init({Register}); }
  RunoutHelper& Helper(const std::string& section = "filament_switch_sensor left") {
    return Object<SwitchSensor>(section)->Helper();
  }
  // Reports presence at `when` (reactor time) and lets the reactor run until `until`.
  void Note(double when, bool present, double until, RunoutHelper* helper = nullptr) {
    RunoutHelper& h = helper ? *helper : Helper();
    At(when, [&h, when, present] { h.NoteFilamentPresent(when, present); }, until);
  }
  bool Detected(const std::string& section = "filament_switch_sensor left") {
    return Object<SwitchSensor>(section)->GetStatus(0).Find("filament_detected")->AsBool();
  }
};

TEST_F(RunoutTest, ARunoutWhilePrintingPausesThenRunsTheScript) {
  ASSERT_TRUE(Setup("[filament_switch_sensor left]\nswitch_pin: PA3\n").has_value());
  idle_->state = "Printing";
  Note(3., true, 3.1);  // inserted while printing: nothing
  EXPECT_TRUE(Detected());
  Note(4., false, 9.);
  ASSERT_TRUE(pause_);
  EXPECT_EQ(pause_->requests, std::vector<double>{4.});
  // After the pause delay: PAUSE, the empty template, then the wait for the moves.
  EXPECT_EQ(ran_, (Lines{"4.50 PAUSE", "4.50 M400"}));
  EXPECT_FALSE(Detected());
  // Changes during the quiet window after the script are only stored.
  ran_.clear();
  Note(5., true, 5.1);
  Note(6., false, 7.);
  EXPECT_TRUE(ran_.empty());
  // After it, the next change acts again.
  Note(8., true, 8.1);
  Note(9., false, 10.);
  EXPECT_EQ(ran_, (Lines{"9.50 PAUSE", "9.50 M400"}));
}

TEST_F(RunoutTest, NoActionBeforeReadyPlusTwoSecondsOrWhileDisabled) {
  ASSERT_TRUE(Setup("[filament_switch_sensor left]\nswitch_pin: PA3\nrunout_gcode: REC L=out\n").has_value());
  idle_->state = "Printing";
  Note(1., true, 1.1);
  Note(1.5, false, 1.6);  // within 2 s of ready
  EXPECT_FALSE(Detected());
  EXPECT_TRUE(ran_.empty());
  ASSERT_TRUE(Run("SET_FILAMENT_SENSOR SENSOR=left ENABLE=0").has_value());
  Note(3., true, 3.1);
  Note(4., false, 5.);
  EXPECT_TRUE(ran_.empty());
  EXPECT_EQ(*Object<SwitchSensor>("filament_switch_sensor left")->GetStatus(0).Find("enabled"), value::Value(false));
  // Turning it back on does not replay the change.
  ASSERT_TRUE(Run("SET_FILAMENT_SENSOR SENSOR=left ENABLE=5").has_value());
  RunUntil(6.);
  EXPECT_TRUE(ran_.empty());
  ASSERT_TRUE(Run("SET_FILAMENT_SENSOR SENSOR=left").has_value());
  EXPECT_TRUE(Object<SwitchSensor>("filament_switch_sensor left")->GetStatus(0).Find("enabled")->AsBool());
}

TEST_F(RunoutTest, ScriptsByStateAndOptions) {
  ASSERT_TRUE(Setup("[filament_switch_sensor left]\nswitch_pin: PA3\npause_on_runout: false\n"
                    "insert_gcode: REC L=in\n"
                    "[filament_switch_sensor my right]\nswitch_pin: PA4\npause_on_runout: false\n"
                    "runout_gcode: REC L=out\n")
                  .has_value());
  RunoutHelper& right = Helper("filament_switch_sensor my right");
  EXPECT_EQ(right.Name(), "right");
  // Idle: an insertion runs the insert script; a runout does nothing.
  Note(3., true, 3.1);
  EXPECT_EQ(ran_, (Lines{"3.00 REC L=in", "3.00 M400"}));
  ran_.clear();
  Note(7., false, 7.1);
  EXPECT_TRUE(ran_.empty());
  // Printing: the left sensor has no runout script and no pause: nothing; the right one
  // runs its script without pausing; an insertion during the job does nothing either.
  idle_->state = "Printing";
  Note(8., true, 8.1);
  Note(9., false, 9.1);
  EXPECT_TRUE(ran_.empty());
  Note(10., true, 10.1, &right);
  Note(11., false, 11.1, &right);
  EXPECT_EQ(ran_, (Lines{"11.00 REC L=out", "11.00 M400"}));
  EXPECT_FALSE(pause_);
  // QUERY_FILAMENT_SENSOR reports the last state.
  (void)TakeOutput();
  ASSERT_TRUE(Run("QUERY_FILAMENT_SENSOR SENSOR=right").has_value());
  ASSERT_TRUE(Run("QUERY_FILAMENT_SENSOR SENSOR=left").has_value());
  EXPECT_EQ(TakeOutput(), (Lines{"// Filament Sensor right: filament not detected",
                                 "// Filament Sensor left: filament not detected"}));
}

TEST_F(RunoutTest, AFailingScriptStillRearms) {
  ASSERT_TRUE(Setup("[filament_switch_sensor left]\nswitch_pin: PA3\nrunout_gcode: REC FAIL=1\n"
                    "event_delay: 0\n")
                  .has_value());
  idle_->state = "Printing";
  Note(3., true, 3.1);
  Note(4., false, 5.);
  EXPECT_EQ(ran_, (Lines{"4.50 PAUSE", "4.50 REC FAIL=1"}));
  Note(6., true, 6.1);
  Note(7., false, 8.);
  EXPECT_EQ(ran_.size(), 4u);
  EXPECT_FALSE(printer_->IsShutdown());
}

TEST_F(RunoutTest, TheSwitchIsADebouncedButton) {
  ASSERT_TRUE(Setup("[filament_switch_sensor left]\nswitch_pin: ^!PA3\n").has_value());
  // Pulled low by the filament against the pull-up: present.
  At(1., [this] { PinStates(0); }, 1.1);
  EXPECT_TRUE(Detected());
}

TEST_F(RunoutTest, ConfigurationErrors) {
  const std::pair<const char*, const char*> cases[] = {
      {"[filament_switch_sensor a]\n", "Option 'switch_pin' in section 'filament_switch_sensor a' must be specified"},
      {"[filament_switch_sensor a]\nswitch_pin: PA3\npause_delay: 0\n",
       "Option 'pause_delay' in section 'filament_switch_sensor a' must be above 0.0"},
      {"[filament_switch_sensor a]\nswitch_pin: PA3\nevent_delay: -1\n",
       "Option 'event_delay' in section 'filament_switch_sensor a' must have minimum of 0.0"},
      {"[filament_switch_sensor a]\nswitch_pin: PA3\npause_on_runout: maybe\n",
       "Unable to parse option 'pause_on_runout' in section 'filament_switch_sensor a'"},
      {"[filament_switch_sensor a]\nswitch_pin: PA3\n[filament_switch_sensor x a]\nswitch_pin: PA4\n",
       "mux command QUERY_FILAMENT_SENSOR SENSOR a already registered"},
  };
  for (const auto& [text, want] : cases) {
    auto st = Setup(text);
    ASSERT_FALSE(st.has_value()) << text;
    EXPECT_EQ(st.error().Message().rfind(want, 0), 0u) << st.error().Message();
  }
}

}  // namespace
}  // namespace zelto::extras::filament_switch_sensor
