// The bowl-shaped bed and the gantry on Z motors of the simulated probe, and their
// control lines.
#include <gtest/gtest.h>

#include "sim/mcu/bed_probe.h"
#include "sim/mcu/simmcu.h"

namespace sim::mcu {
namespace {

TEST(BedShapes, BowlAddsItsCurvatureToTheTilt) {
  const BedSurface bed = BedSurface::Bowl(0.1, 0.001, -0.002, 100, 50, 1e-4);
  EXPECT_DOUBLE_EQ(bed.HeightAt(100, 50), 0.1 + 0.1 - 0.1);
  // Ten units from the centre in x, the bowl adds 1e-4 · 10² = 0.01 on top of the tilted plane.
  EXPECT_DOUBLE_EQ(bed.HeightAt(110, 50), 0.1 + 0.11 - 0.1 + 1e-4 * 100);
}

TEST(BedShapes, GantryIsThePlaneThroughItsPivots) {
  const std::vector<GantryPivot> three = {{0, 0, 1, 0.01}, {300, 0, 2, 0.01}, {150, 300, 3, 0.01}};
  // Heights 0, 0.3, 0.6: the plane z = 0.001·x + 0.0015·y.
  EXPECT_NEAR(GantryHeight(three, {0, 0.3, 0.6}, 100, 100), 0.1 + 0.15, 1e-12);
  EXPECT_NEAR(GantryHeight(three, {0, 0.3, 0.6}, 150, 300), 0.6, 1e-12);
  const std::vector<GantryPivot> two = {{0, 100, 1, 0.01}, {200, 100, 2, 0.01}};
  // The point lies off the line through the pivots, so only its projection counts: t = 50 · 200 /
  // 200² = 0.25, giving 1 + 0.25 · (3 - 1) = 1.5. Its y has no effect.
  EXPECT_NEAR(GantryHeight(two, {1, 3}, 50, 0), 1.5, 1e-12);
  std::vector<GantryPivot> parsed;
  EXPECT_TRUE(ParseGantry({"0:0:4:0.0025", "300:0:5:0.0025", "150:300:6:0.0025"}, &parsed));
  ASSERT_EQ(parsed.size(), 3u);
  EXPECT_EQ(parsed[2].oid, 6);
  EXPECT_EQ(parsed[2].y, 300);
  // In turn: no pivot, three fields, five fields, a field that is not a number, a negative oid,
  // and four pivots where three is the limit.
  for (const std::vector<std::string>& bad : std::vector<std::vector<std::string>>{
           {}, {"0:0:4"}, {"0:0:4:0.1:9"}, {"a:0:4:0.1"}, {"0:0:-1:0.1"}, {"0:0:1:1", "0:0:2:1", "0:0:3:1", "0:0:4:1"}}) {
    // ParseGantry appends as it goes and does not clear its output, so each case gets a fresh
    // vector.
    std::vector<GantryPivot> out;
    EXPECT_FALSE(ParseGantry(bad, &out));
  }
}

TEST(BedShapes, ControlLines) {
  auto sim = SimMcu::Create(Options{});
  ASSERT_TRUE(sim.has_value());
  SimMcu& s = **sim;
  // Both shapes attach to an existing probe, so the same lines fail before the probe line and
  // succeed after it.
  EXPECT_EQ(s.Control("bed PB3 bowl 0 0 0 100 100 0.0001"), "error: no probe on PB3");
  EXPECT_EQ(s.Control("gantry PB3 0:0:1:0.01 300:0:2:0.01"), "error: no probe on PB3");
  ASSERT_EQ(s.Control("probe PB3 x 0 0:0.0125 y 0 1:0.0125 z 0 2:0.0025"), "ok");
  EXPECT_EQ(s.Control("bed PB3 bowl 0 0 0 100 100 0.0001"), "ok");
  EXPECT_EQ(s.Control("bed PB3 bowl 0 0 0 100 100"),
            "error: usage: bed PIN flat Z | bed PIN tilt Z SLOPE_X SLOPE_Y | bed PIN bowl Z SLOPE_X SLOPE_Y CX CY K | "
            "bed PIN map X0 Y0 DX DY NX NY H...");
  EXPECT_EQ(s.Control("gantry PB3 0:0:1:0.01 300:0:2:0.01 150:300:3:0.01"), "ok");
  EXPECT_EQ(s.Control("gantry PB3 0:0"), "error: usage: gantry PIN X:Y:OID:MM X:Y:OID:MM [X:Y:OID:MM]");
}

}  // namespace
}  // namespace sim::mcu
