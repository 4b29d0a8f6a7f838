// Plane and space points of the server, and circle fits for measured points.
//
// All values are doubles, positions in mm. The points are plain values; every operation
// returns a new point.
#pragma once

#include <string>
#include <vector>

#include "common/error.h"
#include "common/json.h"

namespace varnod::geometry {

inline constexpr common::ErrorKind kCircleFitError{"circle_fit"};

struct Point2D {
  double X = 0;
  double Y = 0;

  Point2D Add(const Point2D& q) const { return {X + q.X, Y + q.Y}; }
  Point2D Sub(const Point2D& q) const { return {X - q.X, Y - q.Y}; }
  Point2D Mult(double k) const { return {X * k, Y * k}; }
  double Distance(const Point2D& q) const;
  // Strictly closer than the tolerance.
  bool IsCloseEnough(const Point2D& q, double tolerance) const;
  // Counter-clockwise rotation about the origin by `angle` radians.
  Point2D Rotate(double angle) const;
  // The unit vector in this direction; (0, 0) stays (0, 0).
  Point2D Normalize() const;
  // "X: <x> Y: <y>\n" with the shortest round-trip number texts.
  std::string ToString() const;

  bool operator==(const Point2D&) const = default;
};

struct Point3D {
  double X = 0;
  double Y = 0;
  double Z = 0;
  bool operator==(const Point3D&) const = default;
};

// A space point with a feed rate.
struct Point3DnF {
  double X = 0;
  double Y = 0;
  double Z = 0;
  double F = 0;
  bool operator==(const Point3DnF&) const = default;
};

void to_json(common::Json& j, const Point2D& p);
void from_json(const common::Json& j, Point2D& p);
void to_json(common::Json& j, const Point3D& p);
void from_json(const common::Json& j, Point3D& p);
void to_json(common::Json& j, const Point3DnF& p);
void from_json(const common::Json& j, Point3DnF& p);

// Algebraic least-squares fit of a circle's centre.
common::Result<Point2D> FitCircleCenterLeastSquares(const std::vector<Point2D>& points);

// Refines the least-squares centre for a circle of known radius (weighted Gauss-Newton;
// points far off the circle count less).
common::Result<Point2D> FitCircleCenterKnownRadius(const std::vector<Point2D>& points,
                                                   double radius);

}  // namespace varnod::geometry
