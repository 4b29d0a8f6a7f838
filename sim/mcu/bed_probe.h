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

// The bed height at (x, y): z + slope_x·x + slope_y·y, plus the height map when one is
// set (a grid of nx × ny heights from (x0, y0), dx and dy apart, row by row in Y;
// interpolated between the nodes and held at the edges).
struct BedSurface {
  double z = 0;
  double slope_x = 0, slope_y = 0;
  double x0 = 0, y0 = 0, dx = 1, dy = 1;
  int nx = 0, ny = 0;
  std::vector<double> heights;

  static BedSurface Flat(double z);
  static BedSurface Tilted(double z, double slope_x, double slope_y);
  static BedSurface Map(double x0, double y0, double dx, double dy, int nx, int ny, std::vector<double> heights);
  double HeightAt(double x, double y) const;
};

// One axis of the tip: origin + Σ mm_per_step × (step count of the stepper oid).
struct ProbeAxis {
  double origin = 0;
  std::vector<std::pair<int, double>> terms;  // (stepper oid, mm per step)
};

struct BedProbe {
  ProbeAxis x, y, z;
  BedSurface bed;
};

}  // namespace sim::mcu
