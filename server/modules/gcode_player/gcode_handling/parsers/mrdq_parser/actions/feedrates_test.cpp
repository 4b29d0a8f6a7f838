// Feed rates and extrusion of the slicer dialect: the user's speeds for the line type
// scaled to the slicer's, the speed modes' limits, bridges, the recovery override, the
// first layer and the material's flow.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "server/modules/gcode_player/gcode_handling/parsers/mrdq_parser/testing/mrdq_fixture.h"

namespace varnod::modules::gcode_handling::mrdq {
namespace {

using testing::MrdqTest;

// Just below a limit, as the clamp gives it.
double Below(double limit) { return std::nextafter(limit, 0.0); }

class FeedrateTest : public MrdqTest {};

// Each case checks two steps: the nominal feed rate, which is the user's speed times 60, and the
// sent one, which scales the slicer's rate by nominal over base velocity. With a base of 60 mm/s
// (3600 mm/min) and a user speed of 120 mm/s, a slicer rate of 1800 gives 7200 * 1800 / 3600 =
// 3600. Both are clamped: in mode 2, 15000 * 36000 / 3600 = 150000 is held just below 30000.
TEST_F(FeedrateTest, SlicerFeedRatesScaleToTheUsersSpeedForTheLineType) {
  // Line speeds of the tool: 1 -> 120, 2 -> 90, 3 -> 60, 4 -> 120, 5 -> 150, 6 -> 250 mm/s.
  struct Case {
    const char* name;
    std::uint8_t mode;
    std::optional<MrdqLine> line;  // the current type's definition; none: undefined
    // 0 leaves the speed unscaled; 0.2 turns 7200 into 1440.
    double override_factor;
    bool speeds;  // the tool's speeds read
    double slicer;
    double nominal, sent;
  };
  const Case cases[] = {
      {"at the base velocity the user's speed", 1, MrdqLine{11, 1, 60, 3000, 5}, 0, true, 3600, 7200, 7200},
      {"slower slicer moves keep their ratio", 1, MrdqLine{11, 1, 60, 3000, 5}, 0, true, 1800, 7200, 3600},
      {"the silent limit clamps the nominal", 0, MrdqLine{11, 5, 60, 3000, 5}, 0, true, 1800, Below(6000),
       Below(6000) / 3600 * 1800},
      {"the other modes' limit", 2, MrdqLine{11, 6, 60, 3000, 5}, 0, true, 36000, 15000, Below(30000)},
      {"bridges run at the material's speed, unclamped", 0, MrdqLine{3, 1, 60, 3000, 5}, 0, true, 1800, 600, 300},
      {"the recovery override before the clamp", 1, MrdqLine{11, 1, 60, 3000, 5}, 0.2, true, 1800, 1440, 720},
      {"a bridge under the override", 1, MrdqLine{4, 1, 60, 3000, 5}, 0.5, true, 3600, 300, 300},
      {"an undefined type: 40 mm/s and no line speed 0", 1, std::nullopt, 0, true, 1200, 2400, 1200},
      {"a base profile without a line speed", 1, MrdqLine{11, 9, 60, 3000, 5}, 0, true, 1800, 3600, 1800},
      {"no speeds: the slicer's own", 1, MrdqLine{11, 1, 60, 3000, 5}, 0, false, 1800, 3600, 1800},
      {"no speeds, overridden", 1, MrdqLine{11, 1, 60, 3000, 5}, 0.5, false, 1800, 1800, 900},
      {"a crawl is raised above 0.1", 1, MrdqLine{11, 1, 60, 3000, 5}, 0, true, 0.01, 7200, std::nextafter(0.1, 1.0)},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(store.SetSpeedModeState({c.mode}));
    MakeMrdq();
    if (!c.speeds) mrdq->SetSpeedProfiles(NoSpeeds());
    mrdq->SpeedOverride = c.override_factor;
    if (c.line) {
      ASSERT_TRUE(mrdq->LineMap.SetLine(*c.line));
    }
    // No case defines type 12, so it takes the path of an undefined type.
    mrdq->LineMap.SetCurrentLineType(c.line ? c.line->LineType : 12);
    // The nominal is compared exactly, because a clamped value lies one step of a double under its
    // limit; the sent value may differ by rounding.
    EXPECT_EQ(mrdq->GetUserNominalFeedrate(), c.nominal) << c.name;
    EXPECT_DOUBLE_EQ(mrdq->RecalculateFeedrateForCurrentLineType(c.slicer), c.sent) << c.name;
  }
}

TEST_F(FeedrateTest, TravelAtTheUsersTravelSpeed) {
  EXPECT_EQ(mrdq->GetTravelFeedrate(), 15000);
  ASSERT_TRUE(store.SetSpeedModeState({0}));
  EXPECT_EQ(mrdq->GetTravelFeedrate(), Below(6000));
  mrdq->SetSpeedProfiles(NoSpeeds());
  // The silent mode is still set, yet the fallback is exactly 6000 and not the value just below
  // it.
  EXPECT_EQ(mrdq->GetTravelFeedrate(), 6000);
}

// The result is half the job's rate, raised to at least 600 mm/min, then held to the job's own
// rate: 3000 gives 1500, 1000 gives 600 rather than 500, and 400 stays 400. From layer 1 on the
// rate passes unchanged.
TEST_F(FeedrateTest, TheFirstLayerRunsAtHalfSpeedDownToTenMillimetresASecond) {
  struct Case {
    std::int64_t layer;
    double in, out;
  };
  for (const Case& c : {Case{0, 3000, 1500}, Case{0, 1000, 600}, Case{0, 1200, 600},
                        // Never faster than the job asked for.
                        Case{0, 400, 400}, Case{1, 3000, 3000}, Case{1, 400, 400}, Case{5, 1000, 1000}}) {
    ASSERT_TRUE(store.SaveCurrentLayer(c.layer));
    EXPECT_EQ(mrdq->ApplyFirstLayerSpeedLimit(c.in), c.out) << "layer " << c.layer << " at " << c.in;
  }
}

TEST_F(FeedrateTest, ExtrusionFollowsTheMaterialsFlow) {
  EXPECT_DOUBLE_EQ(mrdq->RecalculateExtrusionForCurrentProfile(2), 1.96);
  mrdq->SetMaterialProfiles(NoMaterials());
  EXPECT_EQ(mrdq->RecalculateExtrusionForCurrentProfile(2), 2) << "without a material the job's E";
}

// One mrdq object serves the whole test, so each change has to come through without another
// MakeMrdq.
TEST_F(FeedrateTest, LiveViewsSeeEveryChangeAtTheNextRead) {
  ASSERT_TRUE(mrdq->LineMap.SetLine({11, 1, 60, 3000, 5}));
  mrdq->LineMap.SetCurrentLineType(11);
  EXPECT_EQ(mrdq->GetUserNominalFeedrate(), 7200);
  EXPECT_DOUBLE_EQ(mrdq->RecalculateExtrusionForCurrentProfile(1), 0.98);

  SetSpeeds(0, {100, 90, 60, 250, 150});
  EXPECT_EQ(mrdq->GetUserNominalFeedrate(), 6000) << "a new speed profile";
  ChangeMaterial(0, [](MaterialProfile& p) { p.FlowMultiplier = 105; });
  EXPECT_DOUBLE_EQ(mrdq->RecalculateExtrusionForCurrentProfile(1), 1.05) << "a new material";
  ASSERT_TRUE(store.SetSpeedModeState({0}));
  EXPECT_EQ(mrdq->GetTravelFeedrate(), Below(6000)) << "a new speed mode";

  // A snapshot keeps what it copied.
  mrdq->SetSpeedProfiles(SpeedProfilesClient{}.Snapshot(1));
  // A live view would now give 50 * 60 = 3000; the snapshot still holds 100 mm/s, so 6000 is
  // clamped.
  SetSpeeds(0, {50, 50, 50, 50, 50});
  EXPECT_EQ(mrdq->GetUserNominalFeedrate(), Below(6000)) << "100 mm/s under the silent limit";
}

TEST_F(FeedrateTest, TheCurrentToolsProfilesAreRead) {
  hwdata::Printer two = recording::JetSwitchPrinter(12);
  printer_model = two;
  MakeLib(true);
  SetMaterial(1, testing::TestMaterial());
  ChangeMaterial(1, [](MaterialProfile& p) { p.FlowMultiplier = 50; });
  // Tool 1 gets values unlike tool 0's, so a read of the wrong tool shows: its travel is 60 * 60 =
  // 3600 where tool 0 would give 15000.
  SetSpeeds(1, {60, 60, 60, 60, 60});
  MakeMrdq();
  ASSERT_TRUE(store.SaveCurrentTool(1));
  EXPECT_DOUBLE_EQ(mrdq->RecalculateExtrusionForCurrentProfile(1), 0.5);
  EXPECT_EQ(mrdq->GetTravelFeedrate(), 3600);
  // 300 does not fit the cache's 8-bit tool numbers, so the lookup has to miss and not wrap round
  // to tool 44.
  ASSERT_TRUE(store.SaveCurrentTool(300));
  EXPECT_EQ(mrdq->GetTravelFeedrate(), 6000) << "a tool beyond any cache entry has no speeds";
}

}  // namespace
}  // namespace varnod::modules::gcode_handling::mrdq
