/*
 * Runs the enable lines against recorded pin outputs and a recording tool head, so the tests can
 * compare exact switch times, dwells and flushes. The fixture builds five steppers that cover an
 * own pin, a shared pin and no pin, and connects the printer. Some tests call SetMotorsEnable
 * directly, some send G-code, and one generates real steps for stepper_x to reach the automatic
 * enable. The last test discards this setup and builds a printer with an unsuitable tool head
 * object.
 */
#include "motionhost/internal/extras/stepper_enable/stepper_enable.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "motionhost/internal/logging/logging.h"
#include "motionhost/internal/stepper/testing/stepper_fixture.h"
#include "motionhost/internal/stepper/typename.h"
#include "motionhost/internal/logging/testing/capture_log.h"

namespace zelto::stepper_enable {
namespace {

using stepper::testing::RecordingOut;
using Changes = std::vector<std::pair<double, bool>>;

using logging::testing::CaptureLog;

// `pins` must end with a newline; the blank line at the end lets sections be joined by simple
// addition.
std::string Stepper(const std::string& name, const std::string& pins) {
  return "[" + name + "]\n" + pins + "microsteps: 16\nrotation_distance: 40\n\n";
}

// x and y have pins of their own, z and z1 share one, e has none.
class StepperEnableTest : public stepper::testing::StepperFixture {
 protected:
  void SetUp() override {
    ASSERT_TRUE(Build(Stepper("stepper_x", "step_pin: PA0\ndir_pin: PA1\nenable_pin: !fake:EN1\n") +
                      Stepper("stepper_y", "step_pin: PA2\ndir_pin: PA3\nenable_pin: fake:EN2\n") +
                      Stepper("stepper_z", "step_pin: PA4\ndir_pin: PA5\nenable_pin: fake:EN3\n") +
                      Stepper("stepper_z1", "step_pin: PA6\ndir_pin: PA7\nenable_pin: fake:EN3\n") +
                      Stepper("stepper_e", "step_pin: PB1\ndir_pin: PB2\n")));
    // The order of creation is the order GetSteppers must report.
    for (const char* name : {"stepper_x", "stepper_y", "stepper_z", "stepper_z1", "stepper_e"}) {
      auto s = stepper::PrinterStepper(Section(name));
      ASSERT_TRUE(s.has_value()) << s.error().Message();
      steppers_[name] = *s;
    }
    // The tool head is added before Connect, and SetMotorsEnable looks it up by name at each call.
    toolhead_ = AddToolhead();
    se_ = Object<PrinterStepperEnable>("stepper_enable");
    ASSERT_TRUE(se_);
    Connect();
  }
  // Returns a copy of the changes recorded so far, so a test must call it again after each action.
  // A pin that was never set up makes `at` throw.
  Changes Pin(const std::string& pin) { return chip_.outputs.at(pin)->changes; }
  bool Enabled(const std::string& name) { return (*se_->LookupEnable(name))->IsMotorEnabled(); }
  // A move of stepper_x from print time `start`; its steps are generated at once.
  void MoveX(double start, double from, double to) {
    auto& s = steppers_.at("stepper_x");
    // Solver and move queue are created once; a second move in the same test reuses them.
    if (!s->GetTrapq()) {
      s->SetupItersolve([] { return chelper::CartesianStepperAlloc('x'); });
      s->SetTrapq(MotionQueuing().AllocateTrapq());
    }
    // The whole move runs at 50 mm/s, so 10 mm take 0.2 s.
    const double t = std::abs(to - from) / 50.;
    // Cruise phase only: acceleration and deceleration times are 0, and start and cruise speed are
    // both 50. The direction is +1 or -1 along x.
    chelper::TrapqAppend(s->GetTrapq(), start, 0., t, 0., from, 0., 0., to > from ? 1. : -1., 0., 0., 50., 50., 0.);
    // Announces activity up to the end of the move before the flush that generates its steps.
    MotionQueuing().NoteMcuMovequeueActivity(start + t, true);
    ASSERT_TRUE(MotionQueuing().FlushAllSteps().has_value());
  }

  std::map<std::string, std::shared_ptr<stepper::MCUStepper>> steppers_;
  std::shared_ptr<stepper::testing::RecordingToolhead> toolhead_;
  std::shared_ptr<PrinterStepperEnable> se_;
};

TEST_F(StepperEnableTest, LinesPinsAndStatus) {
  EXPECT_EQ(se_->GetSteppers(),
            (std::vector<std::string>{"stepper_x", "stepper_y", "stepper_z", "stepper_z1", "stepper_e"}));
  // stepper_e counts as not dedicated although it shares with nobody, because its pin is virtual.
  const std::pair<const char*, bool> dedicated[] = {
      {"stepper_x", true}, {"stepper_y", true}, {"stepper_z", false}, {"stepper_z1", false}, {"stepper_e", false}};
  for (auto [name, want] : dedicated) EXPECT_EQ((*se_->LookupEnable(name))->HasDedicatedEnable(), want) << name;
  // One output per physical pin, without a limit on how long it stays on.
  ASSERT_EQ(chip_.outputs.size(), 3u);
  for (auto& [pin, out] : chip_.outputs) EXPECT_EQ(out->max_duration, 0.) << pin;

  auto unknown = se_->LookupEnable("stepper_q");
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().Message(), "Unknown stepper 'stepper_q'");

  value::Value status = se_->GetStatus(0.);
  const value::Value* steppers = status.Find("steppers");
  ASSERT_NE(steppers, nullptr);
  ASSERT_EQ(steppers->AsMap().size(), 5u);
  // Registering arms the lines but switches none of them on.
  for (const auto& [name, enabled] : steppers->AsMap()) EXPECT_EQ(enabled, value::Value(false)) << name;
}

TEST_F(StepperEnableTest, FirstStepActivityEnablesTheLineAtItsPrintTime) {
  std::vector<std::pair<double, bool>> seen;
  (*se_->LookupEnable("stepper_x"))->RegisterStateCallback([&](double t, bool on) { seen.emplace_back(t, on); });
  MoveX(2.0, 0., 10.);
  EXPECT_TRUE(Enabled("stepper_x"));
  EXPECT_FALSE(Enabled("stepper_y"));
  ASSERT_EQ(Pin("EN1").size(), 1u);
  // The first step falls shortly after the start of the move, so the time is compared with a
  // tolerance.
  EXPECT_NEAR(Pin("EN1")[0].first, 2.0, 0.01);
  // EN1 is configured with "!", yet the record says true: the enable code passes the logical state
  // and leaves inversion to the pin.
  EXPECT_TRUE(Pin("EN1")[0].second);
  ASSERT_EQ(seen.size(), 1u);
  // Exact equality is right here, as MotorEnable passes one and the same print time to the
  // callbacks and the pin.
  EXPECT_EQ(seen[0], Pin("EN1")[0]) << "the callbacks see the pin's print time";

  // M84 switches it off; the next move switches it on again at that move's first step.
  Ready();
  ASSERT_TRUE(Run("M84").has_value());
  EXPECT_FALSE(Enabled("stepper_x"));
  EXPECT_EQ(Pin("EN1").size(), 2u);
  // Runs back from 10 to 0. The line was armed again by M84, so its third change must be an enable
  // at this move's start.
  MoveX(3.0, 10., 0.);
  EXPECT_TRUE(Enabled("stepper_x"));
  ASSERT_EQ(Pin("EN1").size(), 3u);
  EXPECT_FALSE(Pin("EN1")[1].second);
  EXPECT_NEAR(Pin("EN1")[2].first, 3.0, 0.01);
}

TEST_F(StepperEnableTest, DisablingABatchDwellsTwiceAndSharesOnePrintTime) {
  // stepper_e takes part to show that a line without a pin changes state like the others.
  ASSERT_EQ(*se_->SetMotorsEnable({"stepper_x", "stepper_y", "stepper_e"}, true), true);
  EXPECT_TRUE(toolhead_->dwells.empty()) << "enabling needs no dwell";
  EXPECT_EQ(Pin("EN1"), (Changes{{1.0, true}}));
  EXPECT_EQ(Pin("EN2"), (Changes{{1.0, true}}));

  ASSERT_EQ(*se_->SetMotorsEnable({"stepper_x", "stepper_y", "stepper_e"}, false), true);
  EXPECT_EQ(toolhead_->dwells, (std::vector<double>{kDisableStallTime, kDisableStallTime}));
  // The off time is 1.1 and not 1.2: it is taken between the two dwells of 0.1 s.
  EXPECT_EQ(Pin("EN1"), (Changes{{1.0, true}, {1.1, false}}));
  EXPECT_EQ(Pin("EN2"), (Changes{{1.0, true}, {1.1, false}}));
  EXPECT_FALSE(Enabled("stepper_e"));

  // Nothing to change: step generation is still flushed, but nobody dwells.
  const int flushes = toolhead_->flushes;
  ASSERT_EQ(*se_->SetMotorsEnable({"stepper_x", "stepper_y"}, false), false);
  EXPECT_EQ(toolhead_->dwells.size(), 2u);
  EXPECT_EQ(toolhead_->flushes, flushes + 1);

  // An unknown name ends the call; what was switched before it stays switched.
  auto bad = se_->SetMotorsEnable({"stepper_x", "nope", "stepper_y"}, true);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Message(), "Unknown stepper 'nope'");
  EXPECT_TRUE(Enabled("stepper_x"));
  EXPECT_FALSE(Enabled("stepper_y"));
}

TEST_F(StepperEnableTest, SharedPinFollowsItsUsers) {
  ASSERT_TRUE(se_->SetMotorsEnable({"stepper_z"}, true).has_value());
  ASSERT_TRUE(se_->SetMotorsEnable({"stepper_z1"}, true).has_value());
  // The user count of EN3 goes 1, 2, 1, 0 in this test, and just the first and last of these steps
  // write to the output.
  EXPECT_EQ(Pin("EN3").size(), 1u) << "on with the first user";
  ASSERT_TRUE(se_->SetMotorsEnable({"stepper_z"}, false).has_value());
  EXPECT_EQ(Pin("EN3").size(), 1u) << "still on for stepper_z1";
  ASSERT_TRUE(se_->SetMotorsEnable({"stepper_z1"}, false).has_value());
  ASSERT_EQ(Pin("EN3").size(), 2u);
  EXPECT_FALSE(Pin("EN3")[1].second);
}

TEST_F(StepperEnableTest, MotorOffCommandsAndRestart) {
  int motor_off_events = 0;
  printer_->RegisterEventHandler("stepper_enable:motor_off",
                                 [&](std::span<const value::Value>) -> common::Result<value::Value> {
                                   ++motor_off_events;
                                   return stepper::EventResult(common::Ok());
                                 });
  auto log = std::make_shared<CaptureLog>();
  logging::SetOutput(log);
  Ready();

  // Everything already off: flushed, no dwell, homing forgotten, event sent.
  ASSERT_TRUE(Run("M18").has_value());
  EXPECT_TRUE(toolhead_->dwells.empty());
  EXPECT_EQ(toolhead_->kin->cleared, (std::vector<std::string>{"xyz"}));
  EXPECT_EQ(motor_off_events, 1);

  ASSERT_TRUE(Run("SET_STEPPER_ENABLE STEPPER=stepper_y").has_value());
  EXPECT_TRUE(Enabled("stepper_y"));
  // Enabling a line that is already on must succeed without any effect on the pin.
  ASSERT_TRUE(Run("SET_STEPPER_ENABLE STEPPER=stepper_y ENABLE=1").has_value());
  // stepper_e is off already, so no dwell follows, but the message is still logged.
  ASSERT_TRUE(Run("SET_STEPPER_ENABLE STEPPER=stepper_e ENABLE=0").has_value());
  EXPECT_TRUE(toolhead_->dwells.empty()) << "no line changed off";
  EXPECT_NE(log->lines.find("stepper_y has been manually enabled"), std::string::npos);
  EXPECT_NE(log->lines.find("stepper_e has been manually disabled"), std::string::npos);
  // No line was registered under this name, so the command must fail.
  EXPECT_FALSE(Run("SET_STEPPER_ENABLE STEPPER=stepper_q").has_value());

  // A restart request switches every motor off.
  const value::Value args[] = {value::Value(toolhead_->print_time)};
  // stepper_y is the one motor still on, which is enough for the two dwells of a switch-off.
  for (auto& r : printer_->SendEvent("gcode:request_restart", args)) ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(Enabled("stepper_y"));
  EXPECT_EQ(toolhead_->dwells.size(), 2u);
  // One event from M18 and one from the restart request.
  EXPECT_EQ(motor_off_events, 2);
  logging::SetOutput(nullptr);
}

TEST_F(StepperEnableTest, WrongToolheadIsAnInternalError) {
  // Ends the printer that SetUp built, so that the next Build starts afresh with a single stepper.
  TearDown();
  ASSERT_TRUE(Build(Stepper("stepper_x", "step_pin: PA0\ndir_pin: PA1\n")));
  ASSERT_TRUE(stepper::PrinterStepper(Section("stepper_x")).has_value());
  // Offers neither the tool head interface nor the tool head class, so both casts in
  // AsToolheadInterface fail.
  struct NotAToolhead final : configfile::PrinterObject {};
  ASSERT_TRUE(printer_->AddObject("toolhead", std::make_shared<NotAToolhead>()).has_value());
  // The stepper exists, so the error can come only from the tool head, which is looked up before
  // any name.
  auto r = Object<PrinterStepperEnable>("stepper_enable")->SetMotorsEnable({"stepper_x"}, true);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "Internal error: toolhead object has wrong type");
}

}  // namespace
}  // namespace zelto::stepper_enable
