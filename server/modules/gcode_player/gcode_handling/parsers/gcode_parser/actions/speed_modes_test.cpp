/*
 * Checks the lines sent for speed modes, motion limits, the input shaper, pressure advance and the
 * first-layer object. Run executes an action against the recording printer and gives the recorded
 * events, and `last` keeps its status. The expected lists fix the order of the lines as well as
 * their text. Settings are written to the store between runs, and since the actions read them
 * while running, the same call gives other lines afterwards.
 */
#include <gtest/gtest.h>

#include "server/modules/gcode_player/gcode_handling/parsers/gcode_parser/actions/actions_lib.h"
#include "server/modules/gcode_player/gcode_handling/recording_printer/lib_fixture.h"

namespace varnod::modules::gcode_handling {
namespace {

using recording::Events;

std::string Tpwm(const std::string& stepper, int velocity) {
  return "line: SET_TMC_FIELD STEPPER=" + stepper + " FIELD=tpwmthrs VELOCITY=" + std::to_string(velocity);
}

// The simple model changed in two fields: the type picks the higher cruise ratios, and four Z
// steppers bring in the z1 to z3 lines.
hwdata::Printer LargeModel() {
  hwdata::Printer model = recording::SimplePrinter();
  model.Type = 15;
  model.ZAxisSteppersAmount = 4;
  return model;
}

class LargeModelTest : public recording::LibTest {
 protected:
  LargeModelTest() : LibTest(LargeModel()) {}
};

TEST_F(LargeModelTest, FastModeWithSeveralZSteppers) {
  // Fast mode writes 0 for the six axis steppers first; the extruder's stepper follows after the
  // acceleration and cruise lines.
  EXPECT_EQ(Run(lib->SetSpeedMode(true)),
            (Events{"line: SET_VELOCITY_LIMIT VELOCITY=500.000000", Tpwm("stepper_x", 0), Tpwm("stepper_y", 0),
                    Tpwm("stepper_z", 0), Tpwm("stepper_z1", 0), Tpwm("stepper_z2", 0), Tpwm("stepper_z3", 0),
                    "line: SET_VELOCITY_LIMIT ACCEL=7000.000000", "line: SET_VELOCITY_LIMIT MINIMUM_CRUISE_RATIO=0.700000",
                    Tpwm("shared_extruder_stepper", 0)}));
  EXPECT_TRUE(lib->IsFastSpeedMode());
}

class SpeedModeTest : public recording::LibTest {};

TEST_F(SpeedModeTest, NormalOnASmallModelWithOneZStepper) {
  EXPECT_EQ(Run(lib->SetSpeedMode(false)),
            (Events{"line: SET_VELOCITY_LIMIT VELOCITY=500.000000", Tpwm("stepper_x", 999999), Tpwm("stepper_y", 999999),
                    Tpwm("stepper_z", 999999), "line: SET_VELOCITY_LIMIT ACCEL=2000.000000",
                    "line: SET_VELOCITY_LIMIT MINIMUM_CRUISE_RATIO=0.070000", Tpwm("shared_extruder_stepper", 999999)}));
  // Refused lines do not stop the sequence.
  printer->SetFailure([](std::string_view) { return common::Error("refused"); });
  // Seven lines are the full sequence here: velocity, three axis steppers, acceleration, cruise
  // ratio and the extruder stepper. A stop at the first refusal would leave one.
  EXPECT_EQ(Run(lib->SetSpeedMode(false)).size(), 7u);
  EXPECT_TRUE(last);
}

TEST_F(SpeedModeTest, TheRequestedModeComesFromTheSetting) {
  // No setting: standard, which the fresh library already runs.
  EXPECT_EQ(lib->requestedSpeedMode().value, 1);
  EXPECT_FALSE(lib->IsDriversModeChangeRequested());
  // Index 1 is the line for stepper_x, because the velocity limit comes first at index 0.
  EXPECT_EQ(Run(lib->SetRequestedSpeedMode())[1], Tpwm("stepper_x", 999999));
  ASSERT_TRUE(store.SetSpeedModeState({2}));
  EXPECT_TRUE(lib->IsDriversModeChangeRequested());
  EXPECT_EQ(Run(lib->SetRequestedSpeedMode())[1], Tpwm("stepper_x", 0));
  // Running the action has set the library's flag to fast, so the setting and the flag agree
  // again.
  EXPECT_FALSE(lib->IsDriversModeChangeRequested());
  // The library now runs fast, and 0 is not fast, so a change is due.
  ASSERT_TRUE(store.SetSpeedModeState({0}));
  EXPECT_TRUE(lib->IsDriversModeChangeRequested());
}

TEST_F(SpeedModeTest, LimitsAndDriverLines) {
  struct Case {
    GCodeAction action;
    const char* line;
  };
  const Case cases[] = {
      {lib->LimitVelocity(300), "line: SET_VELOCITY_LIMIT VELOCITY=300.000000"},
      {lib->LimitAcceleration(5000), "line: SET_VELOCITY_LIMIT ACCEL=5000.000000"},
      {lib->LimitCruise(0.5), "line: SET_VELOCITY_LIMIT MINIMUM_CRUISE_RATIO=0.500000"},
      {lib->LimitSquareCornerVelocity(5), "line: SET_VELOCITY_LIMIT SQUARE_CORNER_VELOCITY=5.000000"},
      {lib->TmcSetCurrent("stepper_x", 0.8), "line: SET_TMC_CURRENT STEPPER=stepper_x CURRENT=0.800000"},
      {lib->TmcSetSenSensorlessStrength("stepper_y", 90), "line: SET_TMC_FIELD STEPPER=stepper_y FIELD=SGTHRS VALUE=90"},
      {lib->TmcSetStealthChop("stepper_z", true), "line: SET_TMC_FIELD STEPPER=stepper_z FIELD=tpwmthrs VELOCITY=999999"},
  };
  // One line per action is expected, so an extra line would fail the comparison too.
  for (const Case& c : cases) EXPECT_EQ(Run(c.action), Events{c.line});
}

TEST_F(SpeedModeTest, TheInputShaperComesFromTheSettings) {
  EXPECT_EQ(Run(lib->SetShaperFromStorage()), Events{"line: SET_INPUT_SHAPER SHAPER_FREQ_X=0 SHAPER_FREQ_Y=0"});
  // Type 9 comes out under the name mzv. The frequencies are not stored yet and go out as 0.
  ASSERT_TRUE(store.SetInputShaperType({9}));
  EXPECT_EQ(Run(lib->SetShaperFromStorage()),
            Events{"line: SET_INPUT_SHAPER SHAPER_FREQ_X=0.000000 SHAPER_FREQ_Y=0.000000 SHAPER_TYPE_X=mzv SHAPER_TYPE_Y=mzv"});
  ASSERT_TRUE(store.SetInputShaperType({3}));
  ASSERT_TRUE(store.SetInputShaperFreqX(48.5));
  ASSERT_TRUE(store.SetInputShaperFreqY(39));
  EXPECT_EQ(Run(lib->SetShaperFromStorage()),
            Events{"line: SET_INPUT_SHAPER SHAPER_FREQ_X=48.500000 SHAPER_FREQ_Y=39.000000 SHAPER_TYPE_X=zvd SHAPER_TYPE_Y=zvd"});
}

TEST_F(SpeedModeTest, PressureAdvanceNamesTheCurrentToolsSharedStepper) {
  EXPECT_EQ(Run(lib->SetPressureAdvance(0.04)),
            Events{"line: SET_PRESSURE_ADVANCE ADVANCE=0.040000 EXTRUDER=shared_extruder_stepper"});
  // A tool that no tool head holds is refused, not looked up past the list.
  ASSERT_TRUE(store.SaveCurrentTool(5));
  EXPECT_TRUE(Run(lib->SetPressureAdvance(0.04)).empty());
  EXPECT_FALSE(last);
}

TEST_F(SpeedModeTest, TheFirstLayerOutlineIsDefinedOnlyWithSeveralZSteppersAndThreePoints) {
  auto meta = std::make_shared<services::GCodeMetadata>();
  meta->Meridan = services::MeridanMetadata{{{10, 20}, {30, 40}, {50, 60}}};
  lib->Metadata = meta;
  // One Z stepper: nothing.
  EXPECT_TRUE(Run({lib->DefineFirstLayerShadowObject(), lib->ResetExcludeObjects()}).empty());
  // The library's own model is edited in place. Both actions test it while running, so the same
  // calls now give lines.
  lib->Printer.ZAxisSteppersAmount = 4;
  EXPECT_EQ(Run({lib->DefineFirstLayerShadowObject(), lib->ResetExcludeObjects()}),
            (Events{"line: EXCLUDE_OBJECT_DEFINE NAME=dravik_first_layer POLYGON=[[10.000,20.000],[30.000,40.000],[50.000,60.000]]",
                    "line: EXCLUDE_OBJECT_DEFINE RESET=1"}));
  // The library shares this metadata object through its pointer, so removing a point here reaches
  // it. Two points are left, and neither line is sent.
  meta->Meridan->first_layer_shadow.pop_back();
  EXPECT_TRUE(Run({lib->DefineFirstLayerShadowObject(), lib->ResetExcludeObjects()}).empty());
  // Metadata without the Meridan part must count as having no outline, with nothing dereferenced.
  lib->Metadata = std::make_shared<services::GCodeMetadata>();
  EXPECT_FALSE(lib->hasFirstLayerShadow());
}

}  // namespace
}  // namespace varnod::modules::gcode_handling
