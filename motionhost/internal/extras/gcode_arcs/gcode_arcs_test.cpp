#include "motionhost/internal/extras/gcode_arcs/gcode_arcs.h"

#include <cmath>
#include <numbers>
#include <optional>
#include <utility>

#include <gtest/gtest.h>

namespace zelto::gcode_arcs {
namespace {

constexpr double kPi = std::numbers::pi;

TEST(PlanArc, AnglesLengthsAndSegmentCounts) {
  struct Case {
    const char* name;
    std::array<double, 3> start, target;
    double op, oq;
    bool clockwise;
    int plane;
    double resolution;
    double angle, length;
    int segments;
  };
  const Case cases[] = {
      {"quarter, counter-clockwise", {10, 0, 0}, {0, 10, 0}, -10, 0, false, 0, 1.0, kPi / 2, 15.70796, 15},
      {"the long way, clockwise", {10, 0, 0}, {0, 10, 0}, -10, 0, true, 0, 1.0, -1.5 * kPi, 47.12389, 47},
      {"full circle, clockwise", {0, 0, 0}, {0, 0, 0}, 10, 0, true, 0, 1.0, -2 * kPi, 62.83185, 62},
      {"full circle, counter-clockwise", {0, 0, 0}, {0, 0, 0}, 10, 0, false, 0, 1.0, 2 * kPi, 62.83185, 62},
      {"shorter than the resolution", {0, 0, 0}, {0.1, -0.1, 0}, 0.1, 0, false, 0, 1.0, kPi / 2, 0.15708, 1},
      {"helix counts the Z travel", {10, 0, 0}, {0, 10, 20}, -10, 0, false, 0, 1.0, kPi / 2, 25.43109, 25},
      {"XZ plane", {10, 5, 0}, {0, 5, 10}, -10, 0, false, 1, 2.0, kPi / 2, 15.70796, 7},
  };
  for (const auto& c : cases) {
    const ArcPlan p = PlanArc(c.start, c.target, c.op, c.oq, c.clockwise, c.plane, c.resolution);
    EXPECT_NEAR(p.angle, c.angle, 1e-12) << c.name;
    EXPECT_NEAR(p.length, c.length, 1e-5) << c.name;
    EXPECT_EQ(p.segments, c.segments) << c.name;
    EXPECT_EQ(p.Point(p.segments), c.target) << c.name;
  }
}

TEST(PlanArc, SegmentsLieOnTheCircleAndTheHelixRisesEvenly) {
  const ArcPlan p = PlanArc({10, 0, 0}, {0, 10, 20}, -10, 0, false, 0, 1.0);
  for (int i = 0; i + 1 < p.segments; ++i) {
    const auto pt = p.Point(i + 1);
    EXPECT_NEAR(std::hypot(pt[0], pt[1]), 10.0, 1e-9) << i;
    EXPECT_NEAR(pt[2], 20.0 / p.segments * (i + 1), 1e-9) << i;
  }
  // Clockwise goes the other way round: the first segment ends below the X axis.
  const ArcPlan cw = PlanArc({10, 0, 0}, {0, 10, 0}, -10, 0, true, 0, 1.0);
  EXPECT_LT(cw.Point(1)[1], 0.0);
}

// An arc beyond the segment limit, or whose length is not finite, is planned without a
// segment, for the command to refuse; one just within it keeps its count.
TEST(PlanArc, HugeArcsHaveNoSegments) {
  const struct {
    double radius;
    int segments;
  } cases[] = {{1e8, 0}, {1e308, 0}, {kMaxArcSegments / (2 * kPi) + 1e-3, kMaxArcSegments}};
  for (const auto& c : cases) {
    const ArcPlan p = PlanArc({0, 0, 0}, {0, 0, 0}, c.radius, 0, true, 0, 1.0);
    EXPECT_EQ(p.segments, c.segments) << c.radius;
  }
}

// The centre of an arc given by its radius: on the chord's bisector, on the side its
// direction and the radius's sign choose, in every plane; none where the radius cannot
// reach the end.
TEST(CentreFromRadius, SideAndDistanceFromTheChord) {
  struct Case {
    const char* name;
    std::array<double, 3> target;
    double radius;
    bool clockwise;
    int plane;
    std::optional<std::pair<double, double>> centre;  // from the start (10, 0, 0)
  };
  const Case cases[] = {
      {"counter-clockwise, the short way: left of the chord", {0, 10, 0}, 10, false, 0, std::pair{-10.0, 0.0}},
      {"clockwise, the short way: right of it", {0, 10, 0}, 10, true, 0, std::pair{0.0, 10.0}},
      {"counter-clockwise, the long way", {0, 10, 0}, -10, false, 0, std::pair{0.0, 10.0}},
      {"clockwise, the long way", {0, 10, 0}, -10, true, 0, std::pair{-10.0, 0.0}},
      {"a half circle: the middle of the chord", {-10, 0, 0}, 10, false, 0, std::pair{-10.0, 0.0}},
      {"rounded just below half the chord", {-10, 0, 0}, 9.9995, true, 0, std::pair{-10.0, 0.0}},
      {"XZ plane", {0, 0, 10}, 10, false, 1, std::pair{-10.0, 0.0}},
      {"YZ plane", {10, 5, 5}, 5, false, 2, std::pair{0.0, 5.0}},
      {"too short for the chord", {-10, 0, 0}, 9.99, false, 0, std::nullopt},
      {"no chord: a radius gives no full circle", {10, 0, 0}, 10, false, 0, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = CentreFromRadius({10, 0, 0}, c.target, c.radius, c.clockwise, c.plane);
    ASSERT_EQ(got.has_value(), c.centre.has_value());
    if (!got) continue;
    EXPECT_NEAR(got->first, c.centre->first, 1e-9);
    EXPECT_NEAR(got->second, c.centre->second, 1e-9);
  }
}

}  // namespace
}  // namespace zelto::gcode_arcs
