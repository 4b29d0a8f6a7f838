/*
 * Builds lists of trapezoidal moves, queues them on a trapq, and turns the same lists into exact
 * per-axis quadratics. Each generator carries position and time from one move to the next, so the
 * path has no jumps. Steps solved from the queue can thus be held against the pieces derived from
 * the same list.
 */
#include "motionhost/internal/chelper/testing/random_moves.h"

#include <algorithm>
#include <cmath>
#include <random>

namespace zelto::chelper::testing {

// A chained move inherits direction and end speed from its predecessor; the others start at rest.
// All choices draw from one generator in a fixed order, so adding or moving a draw changes what a
// seed produces from there on.
std::vector<Trapezoid> random_moves(uint64_t seed, const RandomMoveOptions& opt) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> uni(0.0, 1.0);
  auto U = [&](double a, double b) { return a + (b - a) * uni(rng); };
  std::vector<Trapezoid> out;
  double pos[3] = {U(-50, 50), U(-50, 50), opt.use_z ? U(0, 50) : 0.0};
  double t = opt.start_time;
  bool cont = false;
  double prev_dir[3] = {1, 0, 0};
  double prev_end_v = 0.0;
  for (int i = 0; i < opt.count; i++) {
    double dir[3];
    double sv = 0.0;
    if (cont) {
      std::copy(prev_dir, prev_dir + 3, dir);
      sv = prev_end_v;
    } else if (uni(rng) < 0.2) {
      dir[0] = dir[1] = dir[2] = 0.0;
      // Truncation yields 0 to 2 with Z in use; the min below guards the index should the draw
      // round up to 3.
      const int ax = static_cast<int>(U(0, opt.use_z ? 3 : 2));
      dir[std::min(ax, 2)] = uni(rng) < 0.5 ? -1.0 : 1.0;
    } else {
      double n = 0.0;
      // Very short vectors are redrawn, which keeps the normalising division away from zero.
      do {
        dir[0] = U(-1, 1);
        dir[1] = U(-1, 1);
        dir[2] = opt.use_z ? U(-1, 1) : 0.0;
        n = std::sqrt(dir[0] * dir[0] + dir[1] * dir[1] + dir[2] * dir[2]);
      } while (n < 0.1);
      for (double& d : dir) d /= n;
    }
    const double accel = U(300, 5000);
    // Spreads lengths evenly by magnitude, from 0.01 to about 20 mm.
    double dist = std::pow(10.0, U(-2, 1.3));
    if (uni(rng) < 0.05) dist = U(0.001, 0.02);  // shorter than a step
    const bool cont_next = uni(rng) < 0.3;
    // A move that must end at rest needs at least its braking distance, sv^2 / (2 accel). From 100
    // mm/s at 1000 mm/s^2 that is 5 mm, stretched to 5.05.
    if (sv * sv > 2 * accel * dist && !cont_next) dist = sv * sv / (2 * accel) * 1.01;
    double ev = 0.0;
    if (cont_next) {
      // The end speed must be reachable over dist: at most what full acceleration gives, at least
      // what full braking leaves.
      const double ev_max = std::min(std::sqrt(sv * sv + 2 * accel * dist), opt.max_v);
      const double ev_min = sv * sv > 2 * accel * dist ? std::sqrt(sv * sv - 2 * accel * dist) : 0.0;
      ev = U(std::max(ev_min, std::min(1.0, ev_max)), ev_max);
    }
    double vmax = uni(rng) < 0.1 ? U(0.5, 5.0) : U(5.0, opt.max_v);
    vmax = std::max(vmax, std::max(sv, ev));
    // The peak follows from 2 * accel * dist = (cv^2 - sv^2) + (cv^2 - ev^2). From rest to rest
    // over 10 mm at 1000 mm/s^2 it is 100 mm/s.
    double cv = std::min(vmax, std::sqrt((2 * accel * dist + sv * sv + ev * ev) / 2));
    // Keeps both ramp times from going negative when rounding puts the peak just below an end
    // speed.
    cv = std::max(cv, std::max(sv, ev));
    const double accel_t = (cv - sv) / accel;
    const double decel_t = (cv - ev) / accel;
    const double d_a = (sv + cv) * 0.5 * accel_t;
    const double d_d = (cv + ev) * 0.5 * decel_t;
    const double cruise_t = std::max(0.0, (dist - d_a - d_d) / cv);
    Trapezoid tr{};
    tr.print_time = t;
    tr.accel_t = accel_t;
    tr.cruise_t = cruise_t;
    tr.decel_t = decel_t;
    std::copy(pos, pos + 3, tr.start);
    std::copy(dir, dir + 3, tr.axes_r);
    tr.start_v = sv;
    tr.cruise_v = cv;
    tr.accel = accel;
    out.push_back(tr);
    // Advances by the distance the phases really cover, so the next start meets this move's end.
    const double moved = d_a + d_d + cruise_t * cv;
    for (int a = 0; a < 3; a++) pos[a] += dir[a] * moved;
    t = tr.end_time();
    // Pauses follow only moves that end at rest; a chained move has to begin the moment its
    // predecessor ends.
    if (!cont_next && uni(rng) < 0.2) t += U(0.0, 0.3);
    cont = cont_next;
    std::copy(dir, dir + 3, prev_dir);
    prev_end_v = ev;
  }
  return out;
}

std::vector<Trapezoid> zigzag_moves(int n, double length, double max_v, double accel, double start_time) {
  std::vector<Trapezoid> out;
  double pos[3] = {0, 0, 0};
  double t = start_time;
  // Lines 20 degrees off the X axis, X reversing on every move: both corexy steppers
  // move on every line and one of them reverses at every corner.
  const double c = std::cos(20.0 * M_PI / 180.0);
  const double s = std::sin(20.0 * M_PI / 180.0);
  for (int i = 0; i < n; i++) {
    const double dir[3] = {i % 2 ? -c : c, s, 0.0};
    // Without a cruise the two ramps cover cv^2 / accel, which caps the speed at sqrt(accel *
    // length).
    double cv = std::min(max_v, std::sqrt(accel * length));
    const double accel_t = cv / accel;
    const double d_a = 0.5 * cv * accel_t;
    const double cruise_t = std::max(0.0, (length - 2 * d_a) / cv);
    Trapezoid tr{};
    tr.print_time = t;
    tr.accel_t = accel_t;
    tr.cruise_t = cruise_t;
    tr.decel_t = accel_t;
    std::copy(pos, pos + 3, tr.start);
    std::copy(dir, dir + 3, tr.axes_r);
    tr.cruise_v = cv;
    tr.accel = accel;
    out.push_back(tr);
    for (int a = 0; a < 3; a++) pos[a] += dir[a] * length;
    t = tr.end_time();
  }
  return out;
}

void append_all(trapq* tq, const std::vector<Trapezoid>& moves) {
  for (const Trapezoid& m : moves) {
    trapq_append(tq, m.print_time, m.accel_t, m.cruise_t, m.decel_t, m.start[0], m.start[1], m.start[2],
                 m.axes_r[0], m.axes_r[1], m.axes_r[2], m.start_v, m.cruise_v, m.accel);
  }
}

Pieces axis_pieces(const std::vector<Trapezoid>& moves, int axis) {
  Pieces out;
  if (moves.empty()) {
    return out;
  }
  // A 10 s hold before the first move, matched by one after the last, lets lookups slightly
  // outside the motion find a piece.
  double t = moves.front().print_time - 10.0;
  double p = moves.front().start[axis];
  for (const Trapezoid& m : moves) {
    if (m.print_time > t) {
      out.push_back({t, m.print_time, m.start[axis], 0.0, 0.0});  // pause
    }
    const double r = m.axes_r[axis];
    // Restarting from the move's own start keeps rounding from building up across moves.
    p = m.start[axis];
    t = m.print_time;
    // Each row holds duration, starting speed and half the acceleration, the last two being the
    // linear and quadratic coefficients along the path.
    const double phases[3][3] = {{m.accel_t, m.start_v, 0.5 * m.accel},
                                 {m.cruise_t, m.cruise_v, 0.0},
                                 {m.decel_t, m.cruise_v, -0.5 * m.accel}};
    for (const auto& ph : phases) {
      // Empty phases, such as the cruise of a move that only ramps, would give zero-length pieces.
      if (ph[0] == 0.0) continue;
      out.push_back({t, t + ph[0], p, r * ph[1], r * ph[2]});
      p += r * (ph[1] + ph[2] * ph[0]) * ph[0];
      t += ph[0];
    }
  }
  out.push_back({t, t + 10.0, p, 0.0, 0.0});
  return out;
}

}  // namespace zelto::chelper::testing
