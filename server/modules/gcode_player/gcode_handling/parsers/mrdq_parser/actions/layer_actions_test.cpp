// The part fan, firmware retraction, purges, accelerations and pressure advance of the
// slicer dialect, each from the current tool's material.
#include <gtest/gtest.h>

#include "server/modules/gcode_player/gcode_handling/parsers/mrdq_parser/testing/mrdq_fixture.h"

namespace varnod::modules::gcode_handling::mrdq {
namespace {

using recording::Events;
using testing::MrdqTest;
using testing::TwoToolTest;

// The action checks in a fixed order: bridge, outer walls only, layer below 1, then the material's
// share. That is why a bridge on layer 0 still gets its fan. The share is scaled by 2.55, so 40 %
// gives S102; the bridge's 50 % goes through SetFan and comes out as S128.
TEST_F(MrdqTest, ThePartFanFollowsLayerLineTypeAndMaterial) {
  struct Case {
    const char* name;
    std::int64_t layer;
    std::int64_t type;
    bool outer_only;
    Events events;
  };
  const Case cases[] = {
      {"off on the first layer", 0, 2, false, {"line: M106 S0"}},
      {"the material's share from layer 1", 3, 2, false, {"line: M106 S102.000000"}},
      {"bridges get the bridge fan", 3, 5, false, {"line: M106 S128"}},
      {"also on the first layer", 0, 5, false, {"line: M106 S128"}},
      {"outer walls only: off on an inner wall", 3, 2, true, {"line: M106 S0"}},
      {"outer walls only: on for an outer wall", 3, 1, true, {"line: M106 S102.000000"}},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(store.SaveCurrentLayer(c.layer));
    // The flag stays in the profile from case to case, so each case writes it, false included.
    ChangeMaterial(0, [&](MaterialProfile& p) { p.FanOuterOnly = c.outer_only; });
    mrdq->LineMap.SetCurrentLineType(c.type);
    EXPECT_EQ(Run(mrdq->UpdateModelFan()), c.events) << c.name;
    EXPECT_TRUE(last) << c.name;
  }
  // A fan share over 100 % is held at full power.
  ChangeMaterial(0, [](MaterialProfile& p) {
    p.FanOuterOnly = false;
    p.FanModelCoolingPrc = 120;
  });
  mrdq->LineMap.SetCurrentLineType(2);
  // 2.55 * 120 = 306 is clamped to 255.
  EXPECT_EQ(Run(mrdq->UpdateModelFan()), Events{"line: M106 S255.000000"});

  mrdq->SetMaterialProfiles(NoMaterials());
  // The last case left layer 3, so the action gets past the layer check and fails for want of a
  // material; the bridge and outer wall checks just answer false without one.
  EXPECT_EQ(Run(mrdq->UpdateModelFan()), Events{});
  EXPECT_EQ(last.error().Message(), "unable to get material");
  ASSERT_TRUE(store.SaveCurrentLayer(0));
  EXPECT_EQ(Run(mrdq->UpdateModelFan()), Events{"line: M106 S0"}) << "the first layer needs no material";
}

TEST_F(MrdqTest, RetractionMovesByTheMaterialsLengthsAndKeepsTheSlicersE) {
  // Absolute E at 100; flow 98 %, retraction 0.5 mm at 40 mm/s, unretraction 0.4 mm.
  lib->PositionTracker.SetAxisPosition('E', 100);
  // The move goes to 100 - 0.5 = 99.5; the G92 then sets E to the slicer's 100 scaled by the flow.
  EXPECT_EQ(Run(mrdq->Retract(100)), (Events{"line: G1 E99.500000 F2400.000000", "line: G92 E98.000000"}));
  EXPECT_EQ(lib->PositionTracker.GetAxisPosition('E'), 98);
  // The unretraction starts from the 98 that the reset left, not from 100: 98 + 0.4 + 0.25 =
  // 98.65.
  EXPECT_EQ(Run(mrdq->Unretract(100, 0.25)), (Events{"line: G1 E98.650000 F2400.000000", "line: G92 E98.000000"}));

  // Relative E moves by the lengths themselves.
  lib->PositionTracker.SetRelative('E', true);
  EXPECT_EQ(Run({mrdq->Retract(0), mrdq->Unretract(0, 0)}),
            (Events{"line: G1 E-0.500000 F2400.000000", "line: G92 E0.000000", "line: G1 E0.400000 F2400.000000",
                    "line: G92 E0.000000"}));

  mrdq->SetMaterialProfiles(NoMaterials());
  // The material is read before anything is sent, so neither the move nor the G92 goes out.
  EXPECT_EQ(Run(mrdq->Unretract(1, 0)), Events{});
  EXPECT_EQ(last.error().Message(), "unable to get material");
}

TEST_F(TwoToolTest, PurgesOncePerToolWithFastSwitching) {
  // The purge: 6 mm of the material at 2 mm/s over the tool's cleaner, E kept.
  const Events purge = {"line: G1 E6.000000 F120.000000"};
  ASSERT_TRUE(store.SetFastSwitchState(true));
  ASSERT_TRUE(store.SaveCurrentTool(1));
  EXPECT_EQ(recording::Matching(Run(mrdq->MrdqPushThroughCleaner()), "line: G1 E"), purge);
  EXPECT_TRUE(mrdq->IsPurged(1));
  EXPECT_EQ(Run(mrdq->MrdqPushThroughCleaner()), Events{}) << "purged once";
  // Purged marks are kept per tool: tool 1's purge leaves tool 0 due.
  EXPECT_TRUE(mrdq->MrdqNeeedsToolPurge(0));
  EXPECT_EQ(recording::Matching(Run(mrdq->ForcePushThroughCleaner()), "line: G1 E"), purge) << "forced";
  EXPECT_EQ(lib->PositionTracker.GetAxisPosition('E'), 0);

  // Without fast switching every change purges.
  ASSERT_TRUE(store.SetFastSwitchState(false));
  EXPECT_EQ(recording::Matching(Run(mrdq->MrdqPushThroughCleaner()), "line: G1 E"), purge);

  // A purge with no material to read fails; the forced purge then marks nothing.
  ASSERT_TRUE(store.SetFastSwitchState(true));
  // The purges above marked tool 1. With the mark left, the unforced purge below would return Ok
  // before it reads the material.
  mrdq->PurgedTools.reset();
  mrdq->SetMaterialProfiles(NoMaterials());
  EXPECT_EQ(Run(mrdq->ForcePushThroughCleaner()), Events{});
  // A purge passes on the profile lookup's own error, where the fan and retraction put a fixed
  // text in its place.
  EXPECT_EQ(last.error().Message(), "no cached profile for tool 1");
  EXPECT_FALSE(mrdq->IsPurged(1));
  // The unforced purge marks the tool before it reads the material, the forced one after.
  Run(mrdq->MrdqPushThroughCleaner());
  EXPECT_FALSE(last);
  EXPECT_TRUE(mrdq->IsPurged(1)) << "a tool that needed its purge counts as purged";
  EXPECT_EQ(mrdq->GetPushThroughCleanerTime(), 0);
  mrdq->SetMaterialProfiles(MaterialProfilesClient{});
  EXPECT_EQ(mrdq->GetPushThroughCleanerTime(), 3) << "6 mm at 2 mm/s";
}

TEST_F(MrdqTest, TheCurrentLineTypesAccelerationFromTheSpeedMode) {
  ASSERT_TRUE(mrdq->LineMap.SetLine({10, 1, 60, 3000, 5}));
  mrdq->LineMap.SetCurrentLineType(10);
  ASSERT_TRUE(store.SetSpeedModeState({0}));
  EXPECT_EQ(Run(mrdq->ReloadCurrentAcceleration()), Events{"line: SET_VELOCITY_LIMIT ACCEL=500.000000"});
  // The action hands the stored mode to LineMap before it reads the acceleration, so a new mode
  // counts at the next run without another SetLine.
  ASSERT_TRUE(store.SetSpeedModeState({2}));
  EXPECT_EQ(Run(mrdq->ReloadCurrentAcceleration()), Events{"line: SET_VELOCITY_LIMIT ACCEL=4000.000000"});
  mrdq->LineMap.SetCurrentLineType(29);
  EXPECT_EQ(Run(mrdq->ReloadCurrentAcceleration()), Events{"line: SET_VELOCITY_LIMIT ACCEL=7000.000000"})
      << "an undefined type";
}

TEST_F(MrdqTest, TheLargeModelsRunAtFiveSeventhsOfTheTable) {
  printer_model.Type = 15;
  // The action takes the printer from lib, so the type is set before MakeLib, and mrdq is then
  // built on the new lib. The 500 of the silent mode becomes 500 * 5 / 7 = 357.142857.
  MakeLib(true);
  MakeMrdq();
  ASSERT_TRUE(mrdq->LineMap.SetLine({10, 1, 60, 3000, 5}));
  mrdq->LineMap.SetCurrentLineType(10);
  ASSERT_TRUE(store.SetSpeedModeState({0}));
  EXPECT_EQ(Run(mrdq->ReloadCurrentAcceleration()), Events{"line: SET_VELOCITY_LIMIT ACCEL=357.142857"});
}

TEST_F(MrdqTest, PressureAdvanceFromTheMaterial) {
  EXPECT_EQ(Run(mrdq->UpdatePA()),
            Events{"line: SET_PRESSURE_ADVANCE ADVANCE=0.040000 EXTRUDER=shared_extruder_stepper"});
  // At 0 no command is sent at all, not one that sets the advance to 0.
  ChangeMaterial(0, [](MaterialProfile& p) { p.PressureAdvance = 0; });
  EXPECT_EQ(Run(mrdq->UpdatePA()), Events{});
  mrdq->SetMaterialProfiles(NoMaterials());
  EXPECT_EQ(Run(mrdq->UpdatePA()), Events{});
  EXPECT_TRUE(last) << "a missing material is only logged";
}

TEST_F(MrdqTest, LayerRecords) {
  // EndLayer(5) has no StartLayer before it and must not create a record.
  Run({mrdq->StartLayer(4), mrdq->EndLayer(4), mrdq->EndLayer(5)});
  const auto four = mrdq->LayerTimeManager.GetLayerData(4);
  ASSERT_TRUE(four);
  EXPECT_NE(four->EndTime, common::Clock::WallTime{});
  EXPECT_FALSE(mrdq->LayerTimeManager.GetLayerData(5));
}

}  // namespace
}  // namespace varnod::modules::gcode_handling::mrdq
