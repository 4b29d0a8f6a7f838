/*
 * Runs the module inside a printer fixture with two heaters, extruder and heater_bed, and sends it
 * the homing events by hand. The fakes below build the smallest homing move that the code can
 * inspect: one endstop that stops one stepper. The tests set targets, send begin and end, and
 * compare the targets in between and afterwards. They also cover the error texts at connect and
 * the filter by stepper name.
 */
#include "motionhost/internal/extras/homing_heaters/homing_heaters.h"

#include <gtest/gtest.h>

#include "motionhost/internal/extras/fan/testing/fans_fixture.h"

namespace zelto::extras::homing_heaters {
namespace {

// Only the name matters here, because CheckEligible compares nothing else; the other methods
// return inert values.
class FakeStepper final : public mcu::Stepper {
 public:
  explicit FakeStepper(std::string name) : name(std::move(name)) {}
  mcu::MCU* GetMcu() const override { return nullptr; }
  std::string GetName() const override { return name; }
  int GetOid() const override { return 0; }
  void NoteHomingEnd() override {}
  std::string name;
};

// Keeps the steppers it is given and hands them back, which is all that CheckEligible reads. The
// homing calls do nothing, since no real move takes place.
class FakeEndstop final : public mcu::Endstop {
 public:
  mcu::MCU* GetMcu() const override { return nullptr; }
  void AddStepper(const mcu::StepperPtr& s) override { steppers.push_back(s); }
  std::vector<mcu::StepperPtr> GetSteppers() const override { return steppers; }
  void SetDeferredRetract(bool) override {}
  reactor::CompletionPtr HomeStart(double, double, int, double, bool) override { return nullptr; }
  double HomeWait(double) override { return 0.; }
  int QueryEndstop(double) override { return 0; }
  std::vector<mcu::StepperPtr> steppers;
};

// A homing move of a single named stepper, so the name given to Home alone decides whether a
// steppers filter matches.
class FakeMove final : public HomingMoveEndstops {
 public:
  explicit FakeMove(const std::string& stepper) {
    auto e = std::make_shared<FakeEndstop>();
    e->AddStepper(std::make_shared<FakeStepper>(stepper));
    endstops.push_back(e);
  }
  std::vector<std::shared_ptr<mcu::Endstop>> GetMcuEndstops() const override { return endstops; }
  std::vector<std::shared_ptr<mcu::Endstop>> endstops;
};

class HomingHeatersTest : public testing::FansFixture {
 protected:
  void SetUp() override {
    // The module registry outlives a single test, so registration is skipped when an earlier test
    // has done it.
    if (!printer::LookupModule("homing_heaters")) Register();
  }
  // Builds both heaters together with the section under test, then connects, which runs
  // HandleConnect. The returned error can thus come from loading or from connecting.
  common::Status Start(const std::string& section) {
    RETURN_IF_ERROR(BuildFans(Heater("extruder", "rec:E") + Heater("heater_bed", "rec:B") + section));
    return TryConnect();
  }
  // Sends the begin or end event of a homing move of `stepper`; the first error.
  common::Status Home(const char* event, const std::string& stepper) {
    // Wrapped as the interface type, because that is the type CheckEligible asks for with
    // AsObject.
    const value::Value args[] = {value::Value::Object<HomingMoveEndstops>(std::make_shared<FakeMove>(stepper))};
    for (auto& r : printer_->SendEvent(event, args)) {
      if (!r) return common::Fail(r.error());
    }
    return common::Ok();
  }
  // Reads the same value that the module saves at the begin of a move: the second one of GetTemp
  // is the target.
  double Target(const std::string& heater) { return HeaterOf(heater)->GetTemp(0.).second; }
};

TEST_F(HomingHeatersTest, NamedHeatersAreOffDuringTheMoveAndBackAfterIt) {
  ASSERT_TRUE(Start("[homing_heaters]\nheaters: heater_generic extruder\n").has_value());
  ASSERT_TRUE(HeaterOf("extruder")->SetTemp(210.).has_value());
  ASSERT_TRUE(HeaterOf("heater_bed")->SetTemp(60.).has_value());
  ASSERT_TRUE(Home("homing:homing_move_begin", "stepper_x").has_value());
  EXPECT_EQ(Target("extruder"), 0.);
  // heater_bed is not in the list, so its target must survive the begin event.
  EXPECT_EQ(Target("heater_bed"), 60.);
  ASSERT_TRUE(Home("homing:homing_move_end", "stepper_x").has_value());
  EXPECT_EQ(Target("extruder"), 210.);
}

// The default list holds full section names: every heater is found by it, including one
// of a section of several words.
TEST_F(HomingHeatersTest, DefaultListSwitchesEveryHeaterOffAndOn) {
  ASSERT_TRUE(Start("[homing_heaters]\n").has_value());
  ASSERT_TRUE(HeaterOf("extruder")->SetTemp(210.).has_value());
  ASSERT_TRUE(Home("homing:homing_move_begin", "stepper_z").has_value());
  EXPECT_EQ(Target("extruder"), 0.);
  // The bed never had a target, so 0 is what gets saved for it, and 0 is what the end restores
  // below.
  EXPECT_EQ(Target("heater_bed"), 0.);
  ASSERT_TRUE(HeaterOf("extruder")->SetTemp(100.).has_value());  // overwritten at the end
  ASSERT_TRUE(Home("homing:homing_move_end", "stepper_z").has_value());
  EXPECT_EQ(Target("extruder"), 210.);
  EXPECT_EQ(Target("heater_bed"), 0.);
}

// The message quotes the whole configured list, not just the name that failed.
TEST_F(HomingHeatersTest, UnknownHeaterFailsAtConnect) {
  EXPECT_EQ(ErrorText(Start("[homing_heaters]\nheaters: extruder, chamber\n")),
            "One or more of these heaters are unknown: ['extruder', 'chamber']");
}

// Only moves of a named stepper count. The names are checked against the tool head's
// kinematics, which this fixture's tool head lacks; the heater list is in place by then.
TEST_F(HomingHeatersTest, OnlyMovesOfTheNamedSteppersCount) {
  EXPECT_EQ(ErrorText(Start("[homing_heaters]\nsteppers: stepper_z\n")),
            "Internal error: toolhead object has wrong type");
  ASSERT_TRUE(HeaterOf("extruder")->SetTemp(210.).has_value());
  ASSERT_TRUE(Home("homing:homing_move_begin", "stepper_x").has_value());
  // stepper_x is not in the filter, so the begin event returns early and neither saves nor clears
  // a target.
  EXPECT_EQ(Target("extruder"), 210.);
  ASSERT_TRUE(Home("homing:homing_move_begin", "stepper_z").has_value());
  EXPECT_EQ(Target("extruder"), 0.);
  ASSERT_TRUE(Home("homing:homing_move_end", "stepper_z").has_value());
  EXPECT_EQ(Target("extruder"), 210.);
}

}  // namespace
}  // namespace zelto::extras::homing_heaters
