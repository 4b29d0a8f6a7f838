/*
 * Decodes step commands into single timed steps, works out from piecewise quadratics which steps
 * an exact solver would make, and compares the two. combine() can first merge several axes into
 * one stepper position, which expected_steps() searches for half-step crossings. check_steps()
 * then matches those against the decoder's output in order. Pieces are expected in ascending time.
 */
#include "motionhost/internal/chelper/testing/step_decoder.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

namespace zelto::chelper::testing {

// The first word is the tag and the second the object id. Messages for another id, or with fewer
// than two words, are skipped and count as success.
bool StepDecoder::feed(const std::vector<uint32_t>& words) {
  if (words.size() < 2 || words[1] != oid_) {
    return true;
  }
  const uint32_t tag = words[0];
  char buf[160];
  if (tag == tags_.queue_step) {
    if (words.size() != 5) {
      error_ = "queue_step with wrong arity";
      return false;
    }
    if (dir_ < 0) {
      error_ = "queue_step before any set_next_step_dir";
      return false;
    }
    uint32_t interval = words[2];
    const uint32_t count = words[3];
    // A negative add travels as an unsigned word: 0xfffffffb becomes -5.
    const int32_t add = static_cast<int32_t>(words[4]);
    if (count == 0 || count > 0xffff || add < -32768 || add > 32767) {
      std::snprintf(buf, sizeof(buf), "queue_step out of range: count=%u add=%d", count, add);
      error_ = buf;
      return false;
    }
    // The interval changes after each step, so interval 100, add 10 and count 3 give steps at
    // +100, +210 and +330. A negative add works through unsigned wraparound.
    for (uint32_t i = 0; i < count; i++) {
      clock_ += interval;
      position_ += dir_ ? 1 : -1;
      steps_.push_back({clock_, dir_, position_});
      interval += static_cast<uint32_t>(add);
    }
    commands_++;
    return true;
  }
  if (tag == tags_.set_next_step_dir) {
    if (words.size() != 3 || words[2] > 1) {
      error_ = "malformed set_next_step_dir";
      return false;
    }
    dir_ = static_cast<int>(words[2]);
    commands_++;
    return true;
  }
  if (tag == tags_.reset_step_clock) {
    if (words.size() != 3) {
      error_ = "malformed reset_step_clock";
      return false;
    }
    // Replaces the clock that later intervals count from; position and direction carry on
    // unchanged.
    clock_ = words[2];
    commands_++;
    return true;
  }
  std::snprintf(buf, sizeof(buf), "unknown command tag %u", tag);
  error_ = buf;
  return false;
}

namespace {

// Finds the first piece ending after t, so a time on a joint belongs to the later piece. Null
// means t is at or past the last end. Times before the first piece still return that piece, so
// callers test for them first.
const Piece* find_piece(const Pieces& f, double t) {
  auto it = std::upper_bound(f.begin(), f.end(), t, [](double v, const Piece& p) { return v < p.t1; });
  if (it == f.end()) {
    return nullptr;
  }
  return &*it;
}

double piece_value(const Piece& p, double u) { return p.c0 + (p.c1 + p.c2 * u) * u; }

}  // namespace

// Outside the covered range the function holds its first or last value; with no pieces it is 0.
double eval(const Pieces& f, double t) {
  if (f.empty()) {
    return 0.0;
  }
  if (t < f.front().t0) {
    return f.front().c0;
  }
  const Piece* p = find_piece(f, t);
  if (p == nullptr) {
    const Piece& last = f.back();
    return piece_value(last, last.t1 - last.t0);
  }
  return piece_value(*p, t - p->t0);
}

// Computes the sum of weight * f(t + shift) over the terms. Every piece edge, moved back by its
// term's shift, becomes a cut, so between neighbouring cuts each term is a single quadratic and so
// is the sum.
Pieces combine(const std::vector<Term>& terms) {
  std::vector<double> cuts;
  for (const Term& term : terms) {
    for (const Piece& p : *term.f) {
      cuts.push_back(p.t0 - term.shift);
      cuts.push_back(p.t1 - term.shift);
    }
  }
  std::sort(cuts.begin(), cuts.end());
  cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());
  Pieces out;
  for (size_t i = 0; i + 1 < cuts.size(); i++) {
    const double a = cuts[i];
    const double b = cuts[i + 1];
    if (!(b > a)) {
      continue;
    }
    Piece r{a, b, 0.0, 0.0, 0.0};
    for (const Term& term : terms) {
      const Pieces& f = *term.f;
      // Looking up the midpoint avoids picking a neighbouring piece when a shifted edge is
      // slightly rounded.
      const double mid = 0.5 * (a + b) + term.shift;
      const Piece* p = mid < f.front().t0 ? nullptr : find_piece(f, mid);
      if (p == nullptr) {
        // Outside its own range a term is constant, so it adds nothing to the slope or curvature.
        r.c0 += term.weight * eval(f, mid);
        continue;
      }
      // Moves the origin of the quadratic to the start of the new interval. For u^2 and d = 3 the
      // coefficients become 9, 6 and 1.
      const double d = a + term.shift - p->t0;
      r.c0 += term.weight * (p->c0 + p->c1 * d + p->c2 * d * d);
      r.c1 += term.weight * (p->c1 + 2.0 * p->c2 * d);
      r.c2 += term.weight * p->c2;
    }
    out.push_back(r);
  }
  return out;
}

namespace {

struct Crossing {
  double time;
  long boundary;  // index k of start + (k + 1/2) step_dist
  int dir;
  double speed;
};

// Largest distance of p from b over [t1, t2], in the direction sign (+1 above b).
double excursion(const Pieces& f, double t1, double t2, double b, int sign) {
  double best = -std::numeric_limits<double>::infinity();
  auto consider = [&](double t) { best = std::max(best, sign * (eval(f, t) - b)); };
  consider(t1);
  consider(t2);
  for (const Piece& p : f) {
    if (p.t1 <= t1 || p.t0 >= t2) {
      continue;
    }
    if (p.t0 > t1) consider(p.t0);
    if (p.t1 < t2) consider(p.t1);
    // Inside a piece the extreme can only lie at the vertex; the edges were considered above.
    if (p.c2 != 0.0) {
      const double tv = p.t0 - p.c1 / (2.0 * p.c2);
      if (tv > t1 && tv < t2 && tv >= p.t0 && tv < p.t1) consider(tv);
    }
  }
  return best;
}

}  // namespace

// Solves each piece for the times it crosses a half-step boundary, sorts and deduplicates the
// crossings, then marks pairs that may be absent. Only the window from prm.from to prm.to is
// searched.
std::vector<ExpectedStep> expected_steps(const Pieces& f, const OracleParams& prm) {
  const double sd = prm.step_dist;
  std::vector<Crossing> cr;
  for (const Piece& p : f) {
    const double u_lo = std::max(0.0, prm.from - p.t0);
    const double u_hi = std::min(p.t1 - p.t0, prm.to - p.t0);
    if (!(u_hi > u_lo)) {
      continue;
    }
    double pmin = std::min(piece_value(p, u_lo), piece_value(p, u_hi));
    double pmax = std::max(piece_value(p, u_lo), piece_value(p, u_hi));
    if (p.c2 != 0.0) {
      // A piece that turns around inside the window reaches beyond its end values, so the vertex
      // widens the range.
      const double uv = -p.c1 / (2.0 * p.c2);
      if (uv > u_lo && uv < u_hi) {
        pmin = std::min(pmin, piece_value(p, uv));
        pmax = std::max(pmax, piece_value(p, uv));
      }
    }
    // Widened by one boundary each way against rounding; the root test drops the surplus. With
    // start 0 and step 1, a span of 0 to 3 tries k from -1 to 3, though only 0, 1 and 2 are
    // crossed.
    const long k_lo = static_cast<long>(std::ceil((pmin - prm.start_pos) / sd - 0.5)) - 1;
    const long k_hi = static_cast<long>(std::floor((pmax - prm.start_pos) / sd - 0.5)) + 1;
    for (long k = k_lo; k <= k_hi; k++) {
      const double b = prm.start_pos + (static_cast<double>(k) + 0.5) * sd;
      const double c = p.c0 - b;
      const double disc = p.c1 * p.c1 - 4.0 * p.c2 * c;
      if (disc < 0.0) {
        continue;
      }
      // Giving the root the sign of c1 avoids subtracting nearly equal numbers. The second form, c
      // / q, also solves the linear case, where c2 is 0.
      const double q = -0.5 * (p.c1 + std::copysign(std::sqrt(disc), p.c1));
      double roots[2] = {q != 0.0 ? q / p.c2 : NAN, q != 0.0 ? c / q : NAN};
      if (p.c2 == 0.0) {
        roots[0] = NAN;
      }
      for (double u : roots) {
        // Written as a negation so that NAN roots are dropped too. The open upper end leaves a
        // crossing on a joint to the next piece.
        if (!(u >= u_lo && u < u_hi)) {
          continue;
        }
        for (int it = 0; it < 3; it++) {  // polish
          const double dv = p.c1 + 2.0 * p.c2 * u;
          if (dv == 0.0) break;
          u -= (piece_value(p, u) - b) / dv;
        }
        const double v = p.c1 + 2.0 * p.c2 * u;
        // At zero speed the curve has no direction here, so this is no crossing.
        if (v == 0.0) {
          continue;
        }
        cr.push_back({p.t0 + u, k, v > 0.0 ? 1 : 0, std::fabs(v)});
      }
    }
  }
  std::sort(cr.begin(), cr.end(), [](const Crossing& a, const Crossing& b) { return a.time < b.time; });
  // A crossing that falls exactly on a piece boundary can be found on both sides.
  std::vector<Crossing> uniq;
  for (const Crossing& c : cr) {
    if (!uniq.empty() && uniq.back().boundary == c.boundary && uniq.back().dir == c.dir &&
        c.time - uniq.back().time < 1e-9) {
      continue;
    }
    uniq.push_back(c);
  }

  // Steps that may or may not be emitted, marked optional:
  //  - a step and a step back within 750 us, which the compressor cancels as a pair
  //    unless the first was already committed (which depends on where the solver
  //    sampled and on flush boundaries);
  //  - a reversal that pokes less than shallow_fraction of a step past a boundary and
  //    comes back, which may fall between the solver's samples.
  // Either way they come and go in pairs, so the position after every emitted step
  // still has to match the exact one (check_steps verifies that).
  const double filter_ticks = 0.000750 * prm.mcu_freq;
  auto clock_of = [&](double t) { return std::floor((t - prm.time_offset) * prm.mcu_freq + 0.5); };
  std::vector<ExpectedStep> out;
  for (const Crossing& c : uniq) {
    // Boundary k lies between step positions k and k + 1: crossing boundary 0 upwards leads to 1,
    // downwards to 0.
    const int64_t pos_after = c.dir ? c.boundary + 1 : c.boundary;
    out.push_back({c.time, c.dir, c.speed, false, pos_after});
  }
  for (size_t i = 0; i + 1 < uniq.size(); i++) {
    const Crossing& a = uniq[i];
    const Crossing& b = uniq[i + 1];
    // Only neighbours in opposite directions can vanish as a pair.
    if (a.dir == b.dir) continue;
    if (clock_of(b.time) - clock_of(a.time) < filter_ticks) {
      out[i].optional = out[i + 1].optional = true;
      continue;
    }
    const double bpos = prm.start_pos + (static_cast<double>(a.boundary) + 0.5) * sd;
    if (excursion(f, a.time, b.time, bpos, a.dir ? 1 : -1) < prm.shallow_fraction * sd) {
      out[i].optional = out[i + 1].optional = true;
    }
  }
  return out;
}

// Walks both lists in order and returns an empty string on a match, otherwise a description of the
// first mismatch. The net step count is written only on success.
std::string check_steps(const std::vector<ExpectedStep>& expected, const std::vector<DecodedStep>& got,
                        const OracleParams& p, int64_t* net_steps) {
  char buf[256];
  auto fits = [&](const ExpectedStep& e, const DecodedStep& d) {
    const double exact = (e.time - p.time_offset) * p.mcu_freq;
    // Allows 10 ns plus the time a position error of 2e-9 takes at the crossing speed, so slow
    // crossings get more room. At speed 1 and 1 MHz that is 0.012 ticks.
    const double tol = p.mcu_freq * (1e-8 + 2e-9 / std::max(e.speed, 1e-9));
    const double dev = static_cast<double>(d.clock) - exact;
    // A step may come early by max_error but late only by rounding. With max_error 25 and an exact
    // clock of 1000.2, clocks 975 to 1000 pass.
    return e.dir == d.dir && e.position == d.position && dev <= 0.5 + tol && -dev <= p.max_error + 0.5 + tol;
  };
  size_t i = 0;
  uint64_t last_clock = 0;
  for (size_t j = 0; j < got.size(); j++) {
    const DecodedStep& d = got[j];
    if (d.clock < last_clock) {
      std::snprintf(buf, sizeof(buf), "step %zu: clock goes backwards", j);
      return buf;
    }
    last_clock = d.clock;
    // Optional steps may be skipped; a required one may not.
    size_t k = i;
    while (k < expected.size() && !fits(expected[k], d)) {
      if (!expected[k].optional) break;
      k++;
    }
    if (k >= expected.size() || !fits(expected[k], d)) {
      const ExpectedStep& e = expected[std::min(k, expected.size() - 1)];
      std::snprintf(buf, sizeof(buf),
                    "step %zu: got dir %d at clock %llu (position %lld); expected dir %d at clock %.3f "
                    "(t=%.9f, position %lld)",
                    j, d.dir, static_cast<unsigned long long>(d.clock), static_cast<long long>(d.position), e.dir,
                    (e.time - p.time_offset) * p.mcu_freq, e.time, static_cast<long long>(e.position));
      return buf;
    }
    // Each expected step is used at most once, and those skipped are not revisited.
    i = k + 1;
  }
  // Whatever is left after the last decoded step must be optional.
  for (; i < expected.size(); i++) {
    if (!expected[i].optional) {
      std::snprintf(buf, sizeof(buf), "missing step: dir %d at t=%.9f (position %lld)", expected[i].dir,
                    expected[i].time, static_cast<long long>(expected[i].position));
      return buf;
    }
  }
  if (net_steps != nullptr) {
    *net_steps = got.empty() ? 0 : got.back().position;
  }
  return "";
}

}  // namespace zelto::chelper::testing
