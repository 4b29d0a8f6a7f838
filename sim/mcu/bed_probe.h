// A probe on the simulated board: an input pin that reads 1 while the probe's tip is at
// or below a bed surface the test sets. The tip's position follows the steppers: each
// axis is an origin plus a sum of step counts times millimetres per step, so any
// kinematics (one stepper an axis, CoreXY's sum and difference) can be described, and
// the probe's offsets from the nozzle fold into the origins.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace sim::mcu {

// The bed height at (x, y): z + slope_x·x + slope_y·y, plus a bowl of curvature
// bowl·((x − bowl_x)² + (y − bowl_y)²) (bed_shapes.cpp), plus the height map when one is
// set (a grid of nx × ny heights from (x0, y0), dx and dy apart, row by row in Y;
// interpolated between the nodes and held at the edges).
struct BedSurface {
  double z = 0;
  double slope_x = 0, slope_y = 0;
  double bowl = 0, bowl_x = 0, bowl_y = 0;
  double x0 = 0, y0 = 0, dx = 1, dy = 1;
  int nx = 0, ny = 0;
  std::vector<double> heights;

  static BedSurface Flat(double z);
  static BedSurface Tilted(double z, double slope_x, double slope_y);
  static BedSurface Map(double x0, double y0, double dx, double dy, int nx, int ny, std::vector<double> heights);
  static BedSurface Bowl(double z, double slope_x, double slope_y, double cx, double cy, double curvature);
  double HeightAt(double x, double y) const;
};

// One axis of the tip: origin + Σ mm_per_step × (step count of the stepper oid).
struct ProbeAxis {
  double origin = 0;
  std::vector<std::pair<int, double>> terms;  // (stepper oid, mm per step)
};

// A Z motor that carries a gantry at a pivot: its height is mm_per_step × its step count.
struct GantryPivot {
  double x = 0, y = 0;
  int oid = 0;
  double mm_per_step = 0;
};

struct BedProbe {
  ProbeAxis x, y, z;
  BedSurface bed;
  // With pivots (bed_shapes.cpp), the tip's Z is the Z origin plus the height at the tip
  // of the plane through the pivots' heights, instead of the Z terms: a gantry on
  // independently driven Z motors.
  std::vector<GantryPivot> gantry;
};

// The height at (x, y) of the plane through three pivots at the given heights (a line
// along two; the one height of one).
double GantryHeight(const std::vector<GantryPivot>& pivots, const std::vector<double>& heights, double x, double y);
// "X:Y:OID:MM" for each pivot; false for any other text.
bool ParseGantry(const std::vector<std::string>& words, std::vector<GantryPivot>* out);

}  // namespace sim::mcu
