#include "motionhost/internal/stepper/rail.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "motionhost/internal/extras/query_endstops/query_endstops.h"
#include "motionhost/internal/mcu/endstop.h"
#include "motionhost/internal/stepper/testing/stepper_fixture.h"

namespace zelto::stepper {
namespace {

std::string Stepper(const std::string& name, const std::string& pins, const std::string& extra = "") {
  return "[" + name + "]\n" + pins + "microsteps: 16\nrotation_distance: 8\n" + extra + "\n";
}

class RailTest : public testing::StepperFixture {
 protected:
  query_endstops::QueryEndstops& QueryEndstops() {
    return *Object<query_endstops::QueryEndstops>("query_endstops");
  }
};

TEST_F(RailTest, ConfigurationErrors) {
  const std::string pins_z = "step_pin: PA0\ndir_pin: PA1\n";
  struct Case {
    std::string sections;
    const char* want;
  };
  const std::vector<Case> cases = {
      {Stepper("stepper_z", pins_z, "position_endstop: 0\nposition_max: 200\n"),
       "Option 'endstop_pin' in section 'stepper_z' must be specified"},
      {Stepper("stepper_z", pins_z, "endstop_pin: PB0\nposition_max: 200\n"),
       "Option 'position_endstop' in section 'stepper_z' must be specified"},
      {Stepper("stepper_z", pins_z, "endstop_pin: PB0\nposition_endstop: 0\n"),
       "Option 'position_max' in section 'stepper_z' must be specified"},
      {Stepper("stepper_z", pins_z, "endstop_pin: PB0\nposition_endstop: 0\nposition_min: 10\nposition_max: 10\n"),
       "Option 'position_max' in section 'stepper_z' must be above 10.0"},
      {Stepper("stepper_z", pins_z, "endstop_pin: PB0\nposition_endstop: 250\nposition_max: 200\n"),
       "position_endstop in section 'stepper_z' must be between position_min and position_max"},
      {Stepper("stepper_z", pins_z, "endstop_pin: PB0\nposition_endstop: 200\nposition_max: 200\n"
                                    "homing_positive_dir: false\n"),
       "Invalid homing_positive_dir / position_endstop in 'stepper_z'"},
      {Stepper("stepper_z", pins_z, "endstop_pin: PB0\nposition_endstop: 0\nposition_max: 200\n"
                                    "homing_positive_dir: true\n"),
       "Invalid homing_positive_dir / position_endstop in 'stepper_z'"},
      {Stepper("stepper_z", pins_z, "endstop_pin: PB0\nposition_endstop: 100\nposition_max: 200\n"),
       "Unable to infer homing_positive_dir in section 'stepper_z'"},
      {Stepper("stepper_z", pins_z, "endstop_pin: PB0\nposition_endstop: 0\nposition_max: 200\nhoming_speed: 0\n"),
       "Option 'homing_speed' in section 'stepper_z' must be above 0.0"},
      {Stepper("stepper_z", pins_z,
               "endstop_pin: PB0\nposition_endstop: 0\nposition_max: 200\nhoming_retract_dist: -1\n"),
       "Option 'homing_retract_dist' in section 'stepper_z' must have minimum of 0.0"},
      // The same pin once with a pull-up and once without.
      {Stepper("stepper_z", pins_z, "endstop_pin: ^PB0\nposition_endstop: 0\nposition_max: 200\n") +
           Stepper("stepper_z1", "step_pin: PA2\ndir_pin: PA3\n", "endstop_pin: PB0\n"),
       "Printer rail stepper_z shared endstop pin mcu:PB0 must specify the same pullup/invert settings"},
      // An extra stepper's own section errors fail the rail.
      {Stepper("stepper_z", pins_z, "endstop_pin: PB0\nposition_endstop: 0\nposition_max: 200\n") +
           "[stepper_z1]\nstep_pin: PA2\ndir_pin: PA3\nrotation_distance: 8\n",
       "Option 'microsteps' in section 'stepper_z1' must be specified"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sections);
    TearDown();
    ASSERT_TRUE(Build(c.sections));
    auto rail = LookupMultiRail(Section("stepper_z"));
    ASSERT_FALSE(rail.has_value());
    EXPECT_EQ(rail.error().Message(), c.want);
  }
}

TEST_F(RailTest, HomingParametersAndInferredDirection) {
  struct Case {
    const char* extra;
    double pe;
    bool positive;
  };
  const Case cases[] = {
      {"position_endstop: 0\nposition_max: 200\n", 0., false},
      {"position_endstop: 200\nposition_max: 200\n", 200., true},
      {"position_endstop: 45\nposition_max: 200\n", 45., false},
      {"position_endstop: 160\nposition_max: 200\n", 160., true},
      {"position_endstop: -5\nposition_min: -5\nposition_max: 200\nhoming_positive_dir: false\n", -5., false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.extra);
    TearDown();
    ASSERT_TRUE(Build(Stepper("stepper_z", "step_pin: PA0\ndir_pin: PA1\n", std::string("endstop_pin: PB0\n") + c.extra)));
    auto rail = LookupMultiRail(Section("stepper_z"));
    ASSERT_TRUE(rail.has_value()) << rail.error().Message();
    HomingInfo hi = (*rail)->GetHomingInfo();
    EXPECT_DOUBLE_EQ(hi.PositionEndstop, c.pe);
    EXPECT_EQ(hi.PositiveDir, c.positive);
    EXPECT_DOUBLE_EQ(hi.Speed, 5.);
    EXPECT_DOUBLE_EQ(hi.SecondHomingSpeed, 2.5);
    EXPECT_DOUBLE_EQ(hi.RetractSpeed, 5.);
    EXPECT_DOUBLE_EQ(hi.RetractDist, 5.);
  }
  // Homing speeds follow homing_speed unless given.
  TearDown();
  ASSERT_TRUE(Build(Stepper("stepper_z", "step_pin: PA0\ndir_pin: PA1\n",
                            "endstop_pin: PB0\nposition_endstop: 0\nposition_max: 200\nhoming_speed: 10\n"
                            "homing_retract_speed: 3\n")));
  auto rail = LookupMultiRail(Section("stepper_z"));
  ASSERT_TRUE(rail.has_value());
  EXPECT_DOUBLE_EQ((*rail)->GetHomingInfo().SecondHomingSpeed, 5.);
  EXPECT_DOUBLE_EQ((*rail)->GetHomingInfo().RetractSpeed, 3.);
  EXPECT_EQ((*rail)->GetRange(), (std::pair<double, double>{0., 200.}));
}

TEST_F(RailTest, SharedEndstopsAndNumberedSteppers) {
  ASSERT_TRUE(Build(Stepper("stepper_z", "step_pin: PA0\ndir_pin: PA1\n",
                            "endstop_pin: ^PB0\nposition_endstop: 0\nposition_max: 200\n") +
                    Stepper("stepper_z1", "step_pin: PA2\ndir_pin: PA3\n") +
                    Stepper("stepper_z2", "step_pin: PA4\ndir_pin: PA5\n", "endstop_pin: ^PB0\n") +
                    // Numbering stops at the first gap: stepper_z4 is not part of the rail.
                    Stepper("stepper_z4", "step_pin: PA6\ndir_pin: PA7\n", "endstop_pin: PB1\n")));
  auto rail = LookupMultiRail(Section("stepper_z"));
  ASSERT_TRUE(rail.has_value()) << rail.error().Message();
  ASSERT_EQ((*rail)->GetSteppers().size(), 3u);
  EXPECT_EQ((*rail)->GetSteppers()[2]->GetName(), "stepper_z2");
  // One pin, one endstop, listed once under the rail's name, stopping all three.
  auto endstops = (*rail)->GetEndstops();
  ASSERT_EQ(endstops.size(), 1u);
  EXPECT_EQ(endstops[0].Name, "stepper_z");
  ASSERT_EQ(QueryEndstops().Endstops().size(), 1u);
  EXPECT_EQ(QueryEndstops().Endstops()[0].name, "stepper_z");
  auto es = std::dynamic_pointer_cast<mcu::Endstop>(endstops[0].endstop);
  ASSERT_TRUE(es);
  EXPECT_EQ(es->GetSteppers().size(), 3u);
  EXPECT_EQ((*rail)->GetShortName(), "z");
  // The copies handed out do not change the rail.
  (*rail)->GetSteppers().clear();
  EXPECT_EQ((*rail)->GetSteppers().size(), 3u);
}

TEST_F(RailTest, ASecondPinGetsItsOwnEndstopNamedAfterTheStepper) {
  ASSERT_TRUE(Build(Stepper("stepper_z", "step_pin: PA0\ndir_pin: PA1\n",
                            "endstop_pin: PB0\nposition_endstop: 0\nposition_max: 200\n") +
                    Stepper("stepper_z1", "step_pin: PA2\ndir_pin: PA3\n", "endstop_pin: PB1\n")));
  auto rail = LookupMultiRail(Section("stepper_z"));
  ASSERT_TRUE(rail.has_value()) << rail.error().Message();
  auto endstops = (*rail)->GetEndstops();
  ASSERT_EQ(endstops.size(), 2u);
  EXPECT_EQ(endstops[1].Name, "z1");
  EXPECT_EQ(QueryEndstops().Endstops().size(), 2u);
  EXPECT_EQ(std::dynamic_pointer_cast<mcu::Endstop>(endstops[0].endstop)->GetSteppers().size(), 1u);
  EXPECT_EQ(std::dynamic_pointer_cast<mcu::Endstop>(endstops[1].endstop)->GetSteppers().size(), 1u);
}

TEST_F(RailTest, RailWithoutRangeAndItsSteppersFollowIt) {
  ASSERT_TRUE(Build("[manual_stepper belt]\nstep_pin: PA0\ndir_pin: PA1\nmicrosteps: 16\nrotation_distance: 8\n"
                    "endstop_pin: PB0\nposition_endstop: 12\n"));
  auto cfg = Section("manual_stepper belt");
  auto rail = NewGenericPrinterRail(cfg, false);
  ASSERT_TRUE(rail.has_value()) << rail.error().Message();
  EXPECT_EQ((*rail)->GetRange(), (std::pair<double, double>{0., 12.}));
  EXPECT_TRUE((*rail)->GetHomingInfo().PositiveDir);
  EXPECT_EQ((*rail)->GetShortName(), "belt");
  EXPECT_DOUBLE_EQ((*rail)->GetCommandedPosition(), 0.) << "no stepper yet";
  ASSERT_TRUE((*rail)->AddStepperFromConfig(cfg).has_value());
  (*rail)->SetupItersolve([] { return chelper::CartesianStepperAlloc('x'); });
  auto tq = MotionQueuing().AllocateTrapq();
  (*rail)->SetTrapq(tq);
  (*rail)->SetPosition(7., 0., 0.);
  EXPECT_DOUBLE_EQ((*rail)->GetCommandedPosition(), 7.);
  EXPECT_DOUBLE_EQ((*rail)->CalcPositionFromCoord(3., 4., 5.), 3.);
  EXPECT_EQ((*rail)->GetSteppers()[0]->GetTrapq().tq, tq.tq);
}

}  // namespace
}  // namespace zelto::stepper
