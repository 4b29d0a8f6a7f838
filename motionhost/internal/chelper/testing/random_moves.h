// Seeded random tool-head motion for step-generation tests and benchmarks: trapezoids
// with full stops, direction reversals, same-direction chains, pauses, tiny and slow
// moves, and their exact per-axis positions as piecewise quadratics.
#pragma once

#include <cstdint>
#include <vector>

#include "motionhost/internal/chelper/testing/step_decoder.h"
#include "motionhost/internal/chelper/trapq.h"

namespace zelto::chelper::testing {

struct Trapezoid {
  double print_time, accel_t, cruise_t, decel_t;
  double start[3];
  double axes_r[3];
  double start_v, cruise_v, accel;
  double end_time() const { return print_time + accel_t + cruise_t + decel_t; }
};

struct RandomMoveOptions {
  int count = 200;
  bool use_z = false;      // directions in 3D instead of the XY plane
  double start_time = 1.0;
  double max_v = 300.0;
};

std::vector<Trapezoid> random_moves(uint64_t seed, const RandomMoveOptions& opt);

// n zig-zag lines of `length` mm, 20 degrees off the X axis with X reversing on every
// line, each from rest to rest.
std::vector<Trapezoid> zigzag_moves(int n, double length, double max_v, double accel, double start_time);

void append_all(trapq* tq, const std::vector<Trapezoid>& moves);

// The tool-head coordinate of one axis (0 x, 1 y, 2 z) over time.
Pieces axis_pieces(const std::vector<Trapezoid>& moves, int axis);

}  // namespace zelto::chelper::testing
