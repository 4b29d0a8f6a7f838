#include "server/modules/calibration_templates_generator/module/slicing_templates/paths.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "server/modules/calibration_templates_generator/module/slicing_templates/testing_moves.h"
#include "server/modules/calibration_templates_generator/module/utils/utils.h"

namespace varnod::modules::calibration_templates_generator::slicing_templates {
namespace {

using testing::Move;
using testing::ReadMove;

std::vector<Move> Moves(const Lines& lines) {
  EXPECT_EQ(lines.at(0), "G92 E0");
  std::vector<Move> out;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    auto m = ReadMove(lines[i]);
    EXPECT_TRUE(m) << lines[i];
    if (m) out.push_back(*m);
  }
  return out;
}

// Each move lays the filament of the segment from the previous point, and the first lays
// none: E is the running sum.
void ExpectExtrusionAlongPath(const std::vector<Move>& moves, double w, double h) {
  ASSERT_FALSE(moves.empty());
  EXPECT_EQ(moves[0].e, 0);
  double e = 0;
  for (std::size_t k = 1; k < moves.size(); ++k) {
    e += utils::CalculateExtrusion(moves[k - 1].x, moves[k - 1].y, moves[k].x, moves[k].y, w, h, 0);
    EXPECT_NEAR(moves[k].e, e, 2e-6) << "move " << k;
  }
}

TEST(CalibrationPaths, RectangleRunsClockwiseFromTheTopLeftCorner) {
  const Lines lines = GCodeRect(0, 0, 10, 4, 0.55, 0.2, 2400);
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[1], "G1 X-5.000000 Y2.000000 E0.000000 F2400.000000");
  EXPECT_EQ(lines[2], "G1 X5.000000 Y2.000000 E0.457327 F2400.000000");
  const auto moves = Moves(lines);
  const double corners[][2] = {{-5, 2}, {5, 2}, {5, -2}, {-5, -2}, {-5, 2}};
  for (std::size_t k = 0; k < moves.size(); ++k) {
    EXPECT_EQ(moves[k].x, corners[k][0]);
    EXPECT_EQ(moves[k].y, corners[k][1]);
  }
  ExpectExtrusionAlongPath(moves, 0.55, 0.2);
}

TEST(CalibrationPaths, RoundedRectangle) {
  // A negative radius is the square-cornered rectangle.
  EXPECT_EQ(GCodeRoundedRect(3, 4, 10, 6, -0.1, 0.55, 0.2, 2400), GCodeRect(3, 4, 10, 6, 0.55, 0.2, 2400));

  // The calibration's largest square: 31 points per corner, from S back to S.
  const Lines lines = GCodeRoundedRect(130, 25, 24.225, 24.225, 8.975, 0.55, 0.2, 2400);
  ASSERT_EQ(lines.size(), 2u + 4 * 31 + 1);
  const auto moves = Moves(lines);
  const double half = 24.225 / 2;
  EXPECT_NEAR(moves.front().x, 130 - half, 1e-6);
  EXPECT_NEAR(moves.front().y, 25 + half - 8.975, 1e-6);
  // The path closes at its start.
  EXPECT_NEAR(moves.back().x, moves.front().x, 1e-9);
  EXPECT_NEAR(moves.back().y, moves.front().y, 1e-9);
  // The first corner point is S itself and lays nothing.
  EXPECT_EQ(moves[1].e, 0);
  for (const Move& m : moves) {
    // Every point lies on the rounded outline: inside the square, and on a corner's
    // circle wherever it is in a corner's region.
    EXPECT_LE(std::fabs(m.x - 130), half + 1e-6);
    EXPECT_LE(std::fabs(m.y - 25), half + 1e-6);
    const double cx = std::fabs(m.x - 130) - (half - 8.975), cy = std::fabs(m.y - 25) - (half - 8.975);
    if (cx > 1e-6 && cy > 1e-6) {
      EXPECT_NEAR(std::hypot(cx, cy), 8.975, 1e-6);
    }
  }
  ExpectExtrusionAlongPath(moves, 0.55, 0.2);

  // A radius of 0 still takes the rounded path: 4n points, all on the corners.
  const Lines sharp = GCodeRoundedRect(0, 0, 1, 1, 0, 0.55, 0.2, 2400);
  ASSERT_EQ(sharp.size(), 2u + 4 * 5 + 1);
  for (const Move& m : Moves(sharp)) {
    EXPECT_NEAR(std::fabs(m.x), 0.5, 1e-9);
    EXPECT_NEAR(std::fabs(m.y), 0.5, 1e-9);
  }
}

TEST(CalibrationPaths, ArcsGoTheShorterWayRound) {
  const double r = 10;
  const auto at = [&](double degrees) {
    const double a = degrees * std::numbers::pi / 180;
    return std::pair{r * std::cos(a), r * std::sin(a)};
  };
  const auto [x1, y1] = at(170);
  const auto [x2, y2] = at(-170);
  const auto moves = Moves(GCodeArcBetweenPointsFromCenter(0, 0, x1, y1, x2, y2, false, 0.55, 0.2, 2400));
  // 20° of a 10 mm circle is 3.49 mm: 35 steps of at most 0.1 mm.
  ASSERT_EQ(moves.size(), 36u);
  for (const Move& m : moves) {
    EXPECT_LT(m.x, -9.8) << "the arc passes through 180°, not through 0°";
    EXPECT_NEAR(std::hypot(m.x, m.y), r, 1e-5);
  }
  EXPECT_NEAR(moves.front().y, y1, 1e-6);
  EXPECT_NEAR(moves.back().y, y2, 1e-6);
  ExpectExtrusionAlongPath(moves, 0.55, 0.2);

  // Coincident ends: still two moves, to the same point, laying nothing.
  const auto point = Moves(GCodeArcBetweenPointsFromCenter(0, 0, 3, 4, 3, 4, false, 0.55, 0.2, 2400));
  ASSERT_EQ(point.size(), 2u);
  EXPECT_EQ(point[1].x, 3);
  EXPECT_EQ(point[1].e, 0);

  // Closed: from the centre without laying, around, and laid back to the centre. The
  // ends at different radii are moved onto the mean radius (5 and 7: 6).
  const auto closed = Moves(GCodeArcBetweenPointsFromCenter(1, 1, 6, 1, 1, 8, true, 0.55, 0.2, 2400));
  ASSERT_GE(closed.size(), 4u);
  EXPECT_EQ(closed[0].x, 1);
  EXPECT_EQ(closed[0].y, 1);
  EXPECT_EQ(closed[1].e, 0);
  EXPECT_NEAR(closed[1].x, 7, 1e-6);
  EXPECT_NEAR(closed[closed.size() - 2].y, 7, 1e-6);
  EXPECT_EQ(closed.back().x, 1);
  EXPECT_GT(closed.back().e, closed[closed.size() - 2].e);
  ExpectExtrusionAlongPath(std::vector<Move>(closed.begin() + 1, closed.end()), 0.55, 0.2);
}

}  // namespace
}  // namespace varnod::modules::calibration_templates_generator::slicing_templates
