/*
 * Checks the point operations, the number texts, the JSON forms and both circle fits. The fits run
 * on points built by OnCircle or on kUnitCircle, so the true centre is known beforehand. Besides
 * clean circles, the cases cover an outlier, a point exactly on the centre, and inputs that must
 * be refused with a given message.
 */
#include "server/core/geometry/points.h"

#include <cmath>
#include <limits>
#include <numbers>

#include <gtest/gtest.h>

namespace varnod::geometry {
namespace {

// Symmetric about the origin, so the mean and the third-order sums cancel exactly and the
// least-squares centre is (0, 0) without rounding.
const std::vector<Point2D> kUnitCircle = {{0, 1}, {1, 0}, {0, -1}, {-1, 0}};

// Points on a circle of radius r about c, at the given angles in degrees.
std::vector<Point2D> OnCircle(Point2D c, double r, std::vector<double> degrees) {
  std::vector<Point2D> out;
  for (double a : degrees) {
    const double rad = a * std::numbers::pi / 180;
    out.push_back({c.X + r * std::cos(rad), c.Y + r * std::sin(rad)});
  }
  return out;
}

TEST(PointTest, Operations) {
  const Point2D p{3, 4};
  EXPECT_EQ(p.Add({1, -1}), (Point2D{4, 3}));
  EXPECT_EQ(p.Sub({1, -1}), (Point2D{2, 5}));
  EXPECT_EQ(p.Mult(-2), (Point2D{-6, -8}));
  EXPECT_DOUBLE_EQ(p.Distance({0, 0}), 5);
  // The tolerance is a strict bound.
  EXPECT_FALSE(p.IsCloseEnough({0, 0}, 5));
  EXPECT_TRUE(p.IsCloseEnough({0, 0}, 5.000001));

  const Point2D r = Point2D{1, 0}.Rotate(std::numbers::pi / 2);
  // pi / 2 is rounded as a double, so its cosine is a tiny number and not exactly 0; hence a
  // tolerance instead of equality.
  EXPECT_NEAR(r.X, 0, 1e-15);
  EXPECT_NEAR(r.Y, 1, 1e-15);

  EXPECT_EQ(Point2D{}.Normalize(), (Point2D{0, 0}));
  const Point2D n = p.Normalize();
  EXPECT_DOUBLE_EQ(n.X, 0.6);
  EXPECT_DOUBLE_EQ(n.Y, 0.8);
  // The length must not overflow for huge coordinates.
  const Point2D big = Point2D{1e200, 1e200}.Normalize();
  // Squaring 1e200 would give 1e400, beyond the largest double of about 1.8e308, and the result
  // would come out as 0.
  EXPECT_NEAR(big.X, std::sqrt(0.5), 1e-15);
  EXPECT_NEAR(big.Y, std::sqrt(0.5), 1e-15);
}

TEST(PointTest, ToStringUsesShortestNumbers) {
  struct Case {
    Point2D p;
    const char* want;
  };
  // The rows sit on both sides of the notation limits: 1e20 and -0.0001 stay plain, 1e21 and 1e-5
  // switch to an exponent. 0.1 + 0.2 needs 17 digits to read back exactly, and -0.0 must keep its
  // sign.
  for (const Case& c : std::vector<Case>{
           {{1.5, 2}, "X: 1.5 Y: 2\n"},
           {{0.1 + 0.2, -0.0001}, "X: 0.30000000000000004 Y: -0.0001\n"},
           {{1e21, 1e-5}, "X: 1e+21 Y: 1e-05\n"},
           {{1e20, 123456789}, "X: 100000000000000000000 Y: 123456789\n"},
           {{-2.5e-7, 0.00012}, "X: -2.5e-07 Y: 0.00012\n"},
           {{-0.0, 1234.5678}, "X: -0 Y: 1234.5678\n"},
       }) {
    EXPECT_EQ(c.p.ToString(), c.want);
  }
}

TEST(PointTest, JsonKeys) {
  EXPECT_EQ(common::Json(Point3DnF{1, 2, 3, 4}).dump(), R"({"x":1.0,"y":2.0,"z":3.0,"f":4.0})");
  Point3D p = common::Json::parse(R"({"x":1.5,"z":-2})").get<Point3D>();
  // The absent "y" keeps its default 0, and the integer -2 is read as a double.
  EXPECT_EQ(p, (Point3D{1.5, 0, -2}));
}

TEST(CircleFitTest, FindsCentres) {
  struct Case {
    const char* name;
    std::vector<Point2D> points;
    // Used by the known-radius fit alone; the least-squares fit gets just the points.
    double radius;
    Point2D want;
  };
  const std::vector<Case> cases = {
      {"unit circle", kUnitCircle, 1, {0, 0}},
      {"arc of three", OnCircle({12.5, -3}, 4, {10, 95, 200}), 4, {12.5, -3}},
      {"many points off centre", OnCircle({-40, 210}, 7.5, {0, 45, 90, 135, 180, 225, 270, 315}),
       7.5, {-40, 210}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto ls = FitCircleCenterLeastSquares(c.points);
    ASSERT_TRUE(ls) << ls.error().Message();
    // The points went through sin and cos and are rounded, so the centre is compared within 1e-9.
    EXPECT_NEAR(ls->X, c.want.X, 1e-9);
    EXPECT_NEAR(ls->Y, c.want.Y, 1e-9);
    auto kr = FitCircleCenterKnownRadius(c.points, c.radius);
    ASSERT_TRUE(kr) << kr.error().Message();
    EXPECT_NEAR(kr->X, c.want.X, 1e-9);
    EXPECT_NEAR(kr->Y, c.want.Y, 1e-9);
  }
}

TEST(CircleFitTest, KnownRadiusDampsAnOutlier) {
  // Eight good touches on a circle of 5 mm about (100, 50) and one 5 mm off.
  std::vector<Point2D> points = OnCircle({100, 50}, 5, {0, 40, 80, 120, 160, 200, 240, 280});
  points.push_back({110 + 5, 50});
  auto ls = FitCircleCenterLeastSquares(points);
  // The outlier at (115, 50) is 15 from the true centre. Against a radius of 5 its residual there
  // is 10, which gives it a weight of 0.2 / 10 = 0.02.
  auto kr = FitCircleCenterKnownRadius(points, 5);
  ASSERT_TRUE(ls);
  ASSERT_TRUE(kr);
  const Point2D truth{100, 50};
  // Shows that the outlier really moves the plain fit; without this the next check could pass with
  // little to damp.
  EXPECT_GT(ls->Distance(truth), 0.5);
  EXPECT_LT(kr->Distance(truth), ls->Distance(truth) / 3);
}

TEST(CircleFitTest, PointOnTheCentreIsIgnored) {
  std::vector<Point2D> points = kUnitCircle;
  // The five points still have their mean at (0, 0), so the refinement starts exactly on the added
  // point. Its distance is 0, and without the skip 0 / 0 would turn the centre into NaN.
  points.push_back({0, 0});  // the least-squares centre of this set, exactly
  auto kr = FitCircleCenterKnownRadius(points, 1);
  ASSERT_TRUE(kr) << kr.error().Message();
  EXPECT_TRUE(std::isfinite(kr->X) && std::isfinite(kr->Y));
  EXPECT_NEAR(kr->X, 0, 1e-12);
  EXPECT_NEAR(kr->Y, 0, 1e-12);
}

TEST(CircleFitTest, Errors) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // A diagonal line, so both coordinates vary and it is the mixed sum that brings the determinant
  // to 0.
  const std::vector<Point2D> line = {{0, 0}, {1, 1}, {2, 2}, {3, 3}};
  struct Case {
    const char* name;
    std::vector<Point2D> points;
    double radius;
    const char* want;
  };
  // The first row breaks two rules and fixes which is reported: the number of points is checked
  // before the radius. Three equal points have zero offsets from their mean, so they end in the
  // collinear error too.
  const std::vector<Case> cases = {
      {"two points, bad radius too", {{0, 1}, {1, 0}}, -1,
       "at least 3 points are required for circle fitting"},
      {"no points", {}, 1, "at least 3 points are required for circle fitting"},
      {"collinear", line, 1, "cannot compute circumcenter for collinear points"},
      {"same point thrice", {{2, 2}, {2, 2}, {2, 2}}, 1,
       "cannot compute circumcenter for collinear points"},
      {"zero radius", kUnitCircle, 0, "circle radius must be positive"},
      {"negative radius", kUnitCircle, -2, "circle radius must be positive"},
      {"infinite radius", kUnitCircle, inf, "circle radius must be positive"},
      {"radius not a number", kUnitCircle, nan, "circle radius must be positive"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto kr = FitCircleCenterKnownRadius(c.points, c.radius);
    ASSERT_FALSE(kr);
    EXPECT_EQ(kr.error().Message(), c.want);
  }
  // Calls the plain fit directly, to show that the refusal of a line comes from it and not just
  // from the refinement.
  auto ls = FitCircleCenterLeastSquares(line);
  ASSERT_FALSE(ls);
  EXPECT_EQ(ls.error().Message(), "cannot compute circumcenter for collinear points");
}

}  // namespace
}  // namespace varnod::geometry
