/*
 * Sends MANUAL_STEPPER lines to a stepper built from a config section and checks the waits it
 * causes, its errors and its position. A recording tool head stands in for the real one; its list
 * of dwells shows how long each command held it up. The section has no endstop pin, so the stepper
 * cannot home and homing requests serve to test parsing and refusal.
 */
#include "motionhost/internal/extras/manual_stepper/manual_stepper.h"

#include <gtest/gtest.h>

#include "motionhost/internal/stepper/testing/stepper_fixture.h"

namespace zelto::extras::manual_stepper {
namespace {

class ManualStepperTest : public stepper::testing::StepperFixture {
 protected:
  void SetUp() override {
    Register();
    ASSERT_TRUE(Build("[manual_stepper belt]\nstep_pin: PB0\ndir_pin: PB1\nmicrosteps: 16\nrotation_distance: 40\n"
                      "position_min: -5\nposition_max: 10\n"));
    auto obj = printer_->LoadObject(*config_, "manual_stepper belt");
    ASSERT_TRUE(obj.has_value()) << obj.error().Message();
    ms_ = std::dynamic_pointer_cast<ManualStepper>(*obj);
    ASSERT_TRUE(ms_);
    // The tool head may come after the stepper because the stepper looks it up at each use, not
    // when it is built.
    th_ = AddToolhead();
    Connect();
    Ready();
  }
  // An empty string stands for success, so one comparison covers both outcomes.
  std::string RunError(const std::string& line) {
    auto st = Run(line);
    return st ? std::string() : st.error().Message();
  }

  std::shared_ptr<ManualStepper> ms_;
  std::shared_ptr<stepper::testing::RecordingToolhead> th_;
};

TEST_F(ManualStepperTest, MoveTimesAndTheToolHeadsWait) {
  // Without acceleration 10 mm at 5 mm/s take 2 s, and the tool head waits for them.
  ASSERT_EQ(RunError("MANUAL_STEPPER STEPPER=belt MOVE=10 SPEED=5"), "");
  EXPECT_EQ(th_->dwells, (std::vector<double>{2.0}));
  EXPECT_EQ(ms_->GetPosition()[0], 10.);
  // With ACCEL=10 the cruise speed stays 5: 0.5 s up, 1.5 s cruising, 0.5 s down.
  ASSERT_EQ(RunError("MANUAL_STEPPER STEPPER=belt MOVE=0 SPEED=5 ACCEL=10"), "");
  EXPECT_NEAR(th_->dwells.back(), 2.5, 1e-9);
  // SYNC=0: the tool head goes on at once; the next manual move starts after this one
  // (it waits for the tool head, which then waits for the first move).
  th_->dwells.clear();
  ASSERT_EQ(RunError("MANUAL_STEPPER STEPPER=belt MOVE=5 SPEED=5 SYNC=0"), "");
  EXPECT_TRUE(th_->dwells.empty());
  // With SYNC=0 the tool head has not moved on, so its print time is still the moment the first
  // move began.
  const double first_start = th_->print_time;
  ASSERT_EQ(RunError("MANUAL_STEPPER STEPPER=belt MOVE=0 SPEED=5 SYNC=0"), "");
  EXPECT_EQ(th_->dwells, (std::vector<double>{1.0}));
  // Each 5 mm move takes 1 s at 5 mm/s. GetLastMoveTime synchronizes first, but the time it
  // returns is still the second move's end.
  EXPECT_NEAR(ms_->GetLastMoveTime() - first_start, 2.0, 1e-9) << "the second move ends 2 s after the first began";
}

TEST_F(ManualStepperTest, RequestsThatFail) {
  // The cases also fix the order of the checks: the request word is judged before MOVE is read,
  // and a missing MOVE is reported before the missing endstop. "2" is the older form of try_home
  // and so gets as far as the endstop check.
  const std::pair<const char*, const char*> cases[] = {
      {"MANUAL_STEPPER STEPPER=belt MOVE=11", "Move out of range"},
      {"MANUAL_STEPPER STEPPER=belt MOVE=-6", "Move out of range"},
      {"MANUAL_STEPPER STEPPER=belt STOP_ON_ENDSTOP=stop MOVE=1", "Unknown STOP_ON_ENDSTOP request"},
      {"MANUAL_STEPPER STEPPER=belt STOP_ON_ENDSTOP=try_inverted_probe MOVE=1", "No endstop for this manual stepper"},
      {"MANUAL_STEPPER STEPPER=belt STOP_ON_ENDSTOP=2 MOVE=1", "No endstop for this manual stepper"},
      {"MANUAL_STEPPER STEPPER=belt STOP_ON_ENDSTOP=home", "Error on 'MANUAL_STEPPER STEPPER=belt STOP_ON_ENDSTOP=home': "
                                                           "missing MOVE"},
      {"MANUAL_STEPPER STEPPER=belt MOVE=1 SPEED=0",
       "Error on 'MANUAL_STEPPER STEPPER=belt MOVE=1 SPEED=0': SPEED must be above 0"},
  };
  for (auto [line, want] : cases) EXPECT_EQ(RunError(line), want) << line;
  EXPECT_EQ(ms_->GetPosition()[0], 0.) << "nothing moved";
}

TEST_F(ManualStepperTest, EnableAndPositionAlone) {
  ASSERT_EQ(RunError("MANUAL_STEPPER STEPPER=belt ENABLE=1"), "");
  // Motor state is read from stepper_enable's status, where the stepper appears under its full
  // section name.
  auto se = Object<stepper_enable::PrinterStepperEnable>("stepper_enable");
  auto enabled = [&] { return *se->GetStatus(0).Find("steppers")->Find("manual_stepper belt") == value::Value(true); };
  EXPECT_TRUE(enabled());
  ASSERT_EQ(RunError("MANUAL_STEPPER STEPPER=belt ENABLE=0"), "");
  EXPECT_FALSE(enabled());
  ASSERT_EQ(RunError("MANUAL_STEPPER STEPPER=belt SET_POSITION=7"), "");
  EXPECT_EQ(ms_->GetPosition()[0], 7.);
  // The new position has to reach the stepper itself as well as the object's own record.
  EXPECT_EQ(ms_->GetSteppers().front()->GetCommandedPosition(), 7.);
  // A real 7 mm move at the default 5 mm/s would have held the tool head for 1.4 s, well over this
  // bound.
  EXPECT_LT(th_->DwellTotal(), 0.5) << "only the disable's rest, no move";
}

}  // namespace
}  // namespace zelto::extras::manual_stepper
