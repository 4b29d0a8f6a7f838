// The general step solver for one segment, for the position functions that supply a
// solver of their own (a model calls it with its position function known, so that the
// function inlines into the search). Everything else calls itersolve_gen_steps_range.
#pragma once

#include <cmath>

#include "motionhost/internal/chelper/itersolve.h"
#include "motionhost/internal/chelper/stepcompress.h"

namespace zelto::chelper::solver {

// Window in which the search for the first step of a span (and the first step after a
// direction change) starts.
constexpr double kSeekTimeReset = 0.000100;

struct timepos {
  double time;
  double position;
};

// The part of [abs_start, abs_end) that lies in the segment, in the segment's own time.
struct SegmentSpan {
  double start;
  double end;
};
inline SegmentSpan segment_span(const move* m, double abs_start, double abs_end) {
  SegmentSpan span{abs_start - m->print_time, abs_end - m->print_time};
  if (span.start < 0.0) {
    span.start = 0.0;
  }
  if (span.end > m->move_t) {
    span.end = m->move_t;
  }
  return span;
}

// The solver for one segment. CalcPos is either a known position function, which
// then inlines into the loop, or a wrapper around the record's function pointer; the
// arithmetic is the same either way.
template <typename CalcPos>
inline int gen_steps_range_impl(stepper_kinematics* sk, stepcompress* sc, move* m, double abs_start,
                                double abs_end, CalcPos calc_position_cb) {
  const double half_step = 0.5 * sk->step_dist;
  const auto [start, end] = segment_span(m, abs_start, abs_end);
  timepos old_guess = {start, sk->commanded_pos};
  timepos guess = old_guess;
  int sdir = stepcompress_get_step_dir(sc);
  int is_dir_change = 0;
  int have_bracket = 0;
  int check_oscillate = 0;
  bool want_commit = false;
  double target = sk->commanded_pos + (sdir ? half_step : -half_step);
  double last_time = start;
  double low_time = start;
  double high_time = start + kSeekTimeReset;
  if (high_time > end) {
    high_time = end;
  }
  for (;;) {
    // Secant step from the last two guesses.
    const double guess_dist = guess.position - target;
    const double og_dist = old_guess.position - target;
    double next_time = (old_guess.time * guess_dist - guess.time * og_dist) / (guess_dist - og_dist);
    if (!(next_time > low_time && next_time < high_time)) {  // also catches NaN
      if (have_bracket) {
        // Secant left the bracket: bisect.
        next_time = (low_time + high_time) * 0.5;
        check_oscillate = 0;
      } else if (guess.time >= end) {
        break;  // no further step in this segment
      } else {
        // Widen the search window.
        next_time = high_time;
        high_time = 2.0 * high_time - last_time;
        if (high_time > end) {
          high_time = end;
        }
      }
    }
    const double next_pos = calc_position_cb(sk, m, next_time);
    old_guess = guess;
    guess.time = next_time;
    guess.position = next_pos;
    bool found = std::fabs(next_pos - target) <= 0.000000001;
    if (!found) {
      const double rel_dist = sdir ? next_pos - target : target - next_pos;
      if (rel_dist > 0.0) {
        // Target passed: the step lies between low_time and next_time.
        if (have_bracket && old_guess.time <= low_time) {
          // The secant keeps landing on the same side; break the pattern.
          if (check_oscillate) {
            old_guess = guess;
          }
          check_oscillate = 1;
        }
        high_time = next_time;
        have_bracket = 1;
      } else if (rel_dist < -(2.0 * half_step + 0.00000001)) {
        // Moved back by more than a full step: the direction changed.
        sdir = !sdir;
        target = sdir ? target + 2.0 * half_step : target - 2.0 * half_step;
        low_time = last_time;
        high_time = next_time;
        is_dir_change = have_bracket = 1;
        check_oscillate = 0;
      } else {
        low_time = next_time;
      }
      if (!have_bracket || high_time - low_time > 0.000000001) {
        if (!is_dir_change && rel_dist >= -half_step) {
          // Within half a step of the next boundary in the same direction: the pending
          // step can no longer be rolled back by a reversal. The commit is carried out
          // before the compressor is next used (the next step, or leaving the segment),
          // which keeps calls out of the search loop and changes nothing else.
          want_commit = true;
        }
        continue;
      }
    }
    // Step found at next_time.
    if (want_commit) {
      want_commit = false;
      const int ret = stepcompress_commit(sc);
      if (ret) {
        return ret;
      }
    }
    const int ret = stepcompress_append(sc, sdir, m->print_time, next_time);
    if (ret) {
      return ret;
    }
    double seek_time_delta = 1.5 * (next_time - last_time);
    if (seek_time_delta < 0.000000001) {
      seek_time_delta = 0.000000001;
    }
    if (is_dir_change && seek_time_delta > kSeekTimeReset) {
      seek_time_delta = kSeekTimeReset;
    }
    target = sdir ? target + 2.0 * half_step : target - 2.0 * half_step;
    last_time = low_time = next_time;
    high_time = next_time + seek_time_delta;
    if (high_time > end) {
      high_time = end;
    }
    is_dir_change = have_bracket = check_oscillate = 0;
  }
  if (want_commit) {
    const int ret = stepcompress_commit(sc);
    if (ret) {
      return ret;
    }
  }
  sk->commanded_pos = sdir ? target - half_step : target + half_step;
  if (sk->post_cb) {
    sk->post_cb(sk);
  }
  return 0;
}

struct IndirectCalc {
  sk_calc_callback cb;
  double operator()(stepper_kinematics* sk, move* m, double t) const { return cb(sk, m, t); }
};

template <sk_calc_callback F>
struct DirectCalc {
  double operator()(stepper_kinematics* sk, move* m, double t) const { return F(sk, m, t); }
};

}  // namespace zelto::chelper::solver
