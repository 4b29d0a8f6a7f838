#include "motionhost/internal/chelper/itersolve.h"

#include <cstdlib>

#include <cmath>
#include <cstdint>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "motionhost/internal/chelper/kin_cartesian.h"
#include "motionhost/internal/chelper/kin_corexy.h"
#include "motionhost/internal/chelper/kin_corexz.h"
#include "motionhost/internal/chelper/kin_delta.h"
#include "motionhost/internal/chelper/kin_generic.h"
#include "motionhost/internal/chelper/itersolve_range.h"
#include "motionhost/internal/chelper/stepcompress.h"

namespace zelto::chelper {
namespace {

using solver::DirectCalc;
using solver::IndirectCalc;
using solver::gen_steps_range_impl;
using solver::segment_span;

inline bool move_is_active(const stepper_kinematics* sk, const move* m) {
  const int32_t af = sk->active_flags;
  return ((af & AF_X) && m->axes_r.x != 0.0) || ((af & AF_Y) && m->axes_r.y != 0.0) ||
         ((af & AF_Z) && m->axes_r.z != 0.0);
}

// Step times of a linear position function are worked out in batches of this many: the
// root of one step does not wait for the previous one's, and the compressor takes a
// whole batch at a time.
constexpr int kLinearBatch = 64;

// A position function that is linear in the distance travelled along the segment
// (cartesian, corexy, corexz and generic cartesian steppers): position = base + factor * distance.
struct Linear {
  double base;
  double factor;
};

// The time at which the distance v t + h t^2 reaches the position of each target,
// t = 2 d / (v + sqrt(v^2 + 4 h d)) for d = (target - base) / factor, or -1 where the
// denominator is not above 0. Two at a time where the processor has the instructions
// for it: they round each lane exactly as the one-at-a-time operations do.
void linear_step_times(const double* targets, double* times, int n, Linear lin, double v, double h) {
  int i = 0;
#if defined(__SSE2__)
  const __m128d base = _mm_set1_pd(lin.base);
  const __m128d factor = _mm_set1_pd(lin.factor);
  const __m128d vv = _mm_set1_pd(v * v);
  const __m128d h4 = _mm_set1_pd(4.0 * h);
  const __m128d v2 = _mm_set1_pd(v);
  const __m128d two = _mm_set1_pd(2.0);
  const __m128d zero = _mm_setzero_pd();
  const __m128d none = _mm_set1_pd(-1.0);
  for (; i + 2 <= n; i += 2) {
    const __m128d d = _mm_div_pd(_mm_sub_pd(_mm_loadu_pd(targets + i), base), factor);
    __m128d disc = _mm_add_pd(vv, _mm_mul_pd(h4, d));
    disc = _mm_andnot_pd(_mm_cmplt_pd(disc, zero), disc);
    const __m128d denom = _mm_add_pd(v2, _mm_sqrt_pd(disc));
    const __m128d t = _mm_div_pd(_mm_mul_pd(two, d), denom);
    const __m128d positive = _mm_cmpgt_pd(denom, zero);
    _mm_storeu_pd(times + i, _mm_or_pd(_mm_and_pd(positive, t), _mm_andnot_pd(positive, none)));
  }
#endif
  for (; i < n; i++) {
    const double d = (targets[i] - lin.base) / lin.factor;
    double disc = v * v + 4.0 * h * d;
    if (disc < 0.0) {
      disc = 0.0;
    }
    const double denom = v + std::sqrt(disc);
    times[i] = denom > 0.0 ? 2.0 * d / denom : -1.0;
  }
}

// The steps of a linear position function, each at the exact time its half-step
// boundary is crossed: with the distance quadratic in time, that is one square root
// per step, where the general solver evaluates the position three times. The rules
// are the general solver's: steps follow the direction of the last one until the
// motion turns back past the opposite boundary (by more than 1e-8), a boundary met
// within 1e-9 counts as crossed, and the pending step is committed when the motion
// has passed its nominal position. The motion within a segment never turns back (the
// speed stays at or above zero), so the segment's end position tells what it reaches.
template <typename CalcPos>
int gen_steps_linear(stepper_kinematics* sk, stepcompress* sc, move* m, double abs_start, double abs_end,
                     Linear lin, CalcPos calc_position_cb) {
  const double half_step = 0.5 * sk->step_dist;
  const auto [start, end] = segment_span(m, abs_start, abs_end);
  int sdir = stepcompress_get_step_dir(sc);
  double target = sk->commanded_pos + (sdir ? half_step : -half_step);
  if (end > start && lin.factor != 0.0) {
    const double v = m->start_v;
    const double h = m->half_accel;
    const double end_pos = calc_position_cb(sk, m, end);
    double last_time = start;
    double targets[kLinearBatch];
    double times[kLinearBatch];
    for (;;) {
      // The boundaries the segment reaches in this direction, a batch at a time.
      int n = 0;
      double rel_end = sdir ? end_pos - target : target - end_pos;
      while (rel_end >= -0.000000001 && n < kLinearBatch) {
        targets[n++] = target;
        target = sdir ? target + 2.0 * half_step : target - 2.0 * half_step;
        rel_end = sdir ? end_pos - target : target - end_pos;
      }
      if (n > 0) {
        // A step never comes before the previous one nor after the segment's end.
        linear_step_times(targets, times, n, lin, v, h);
        for (int i = 0; i < n; i++) {
          double step_time = times[i];
          if (!(step_time > last_time)) {
            step_time = last_time;
          }
          if (step_time > end) {
            step_time = end;
          }
          times[i] = step_time;
          last_time = step_time;
        }
        const int ret = stepcompress_append_run(sc, sdir, m->print_time, times, n);
        if (ret) {
          return ret;
        }
        if (n == kLinearBatch) {
          continue;
        }
      }
      if (rel_end < -(2.0 * half_step + 0.00000001)) {
        // The motion turned back past the opposite boundary.
        sdir = !sdir;
        target = sdir ? target + 2.0 * half_step : target - 2.0 * half_step;
        continue;
      }
      if (rel_end >= -half_step) {
        // Past the last step's nominal position: it can no longer be rolled back.
        const int ret = stepcompress_commit(sc);
        if (ret) {
          return ret;
        }
      }
      break;
    }
  }
  sk->commanded_pos = sdir ? target - half_step : target + half_step;
  if (sk->post_cb) {
    sk->post_cb(sk);
  }
  return 0;
}

}  // namespace

int itersolve_gen_steps_range(stepper_kinematics* sk, stepcompress* sc, move* m, double abs_start,
                              double abs_end) {
  const sk_calc_callback cb = sk->calc_position_cb;
  if (sk->range_cb != nullptr && sk->range_cb_for == cb) {
    return sk->range_cb(sk, sc, m, abs_start, abs_end);
  }
  const coord& p = m->start_pos;
  const coord& r = m->axes_r;
#define ZC_LINEAR(fn, base, factor) \
  if (cb == fn) return gen_steps_linear(sk, sc, m, abs_start, abs_end, Linear{base, factor}, DirectCalc<fn>{})
  ZC_LINEAR(cart_stepper_x_calc_position, p.x, r.x);
  ZC_LINEAR(cart_stepper_y_calc_position, p.y, r.y);
  ZC_LINEAR(cart_stepper_z_calc_position, p.z, r.z);
  ZC_LINEAR(corexy_stepper_plus_calc_position, p.x + p.y, r.x + r.y);
  ZC_LINEAR(corexy_stepper_minus_calc_position, p.x - p.y, r.x - r.y);
  ZC_LINEAR(corexz_stepper_plus_calc_position, p.x + p.z, r.x + r.z);
  ZC_LINEAR(corexz_stepper_minus_calc_position, p.x - p.z, r.x - r.z);
#undef ZC_LINEAR
  if (cb == generic_cartesian_stepper_calc_position) {
    const coord& a = reinterpret_cast<const generic_cartesian_stepper*>(sk)->a;
    return gen_steps_linear(sk, sc, m, abs_start, abs_end,
                            Linear{a.x * p.x + a.y * p.y + a.z * p.z, a.x * r.x + a.y * r.y + a.z * r.z},
                            DirectCalc<generic_cartesian_stepper_calc_position>{});
  }
  // Delta's position is no linear function of time, but calling it directly rather than
  // through the pointer keeps its solver loop free of an indirect call per evaluation.
  if (cb == delta_stepper_calc_position) {
    return gen_steps_range_impl(sk, sc, m, abs_start, abs_end, DirectCalc<delta_stepper_calc_position>{});
  }
  return gen_steps_range_impl(sk, sc, m, abs_start, abs_end, IndirectCalc{cb});
}

int itersolve_generate_steps(stepper_kinematics* sk, stepcompress* sc, double flush_time) {
  const double last_flush_time = sk->last_flush_time;
  sk->last_flush_time = flush_time;
  if (sk->tq == nullptr) {
    return 0;
  }
  move* m = trapq_first(sk->tq);
  while (last_flush_time >= m->print_time + m->move_t) {
    m = move_next(m);
  }
  const double pre_active = sk->gen_steps_pre_active;
  const double post_active = sk->gen_steps_post_active;
  double force_steps_time = sk->last_move_time + post_active;
  int skip_count = 0;
  for (;;) {
    const double move_start = m->print_time;
    const double move_end = move_start + m->move_t;
    if (move_is_active(sk, m)) {
      if (skip_count && pre_active != 0.0) {
        // Segments before an active one still need steps when the position at a time
        // depends on later motion.
        double abs_start = move_start - pre_active;
        if (abs_start < last_flush_time) {
          abs_start = last_flush_time;
        }
        if (abs_start < force_steps_time) {
          abs_start = force_steps_time;
        }
        move* pm = move_prev(m);
        while (--skip_count && pm->print_time > abs_start) {
          pm = move_prev(pm);
        }
        do {
          const int ret = itersolve_gen_steps_range(sk, sc, pm, abs_start, flush_time);
          if (ret) {
            return ret;
          }
          pm = move_next(pm);
        } while (pm != m);
      }
      const int ret = itersolve_gen_steps_range(sk, sc, m, last_flush_time, flush_time);
      if (ret) {
        return ret;
      }
      if (move_end >= flush_time) {
        sk->last_move_time = flush_time;
        return 0;
      }
      skip_count = 0;
      sk->last_move_time = move_end;
      force_steps_time = move_end + post_active;
    } else {
      if (move_start < force_steps_time) {
        double abs_end = force_steps_time;
        if (abs_end > flush_time) {
          abs_end = flush_time;
        }
        const int ret = itersolve_gen_steps_range(sk, sc, m, last_flush_time, abs_end);
        if (ret) {
          return ret;
        }
        skip_count = 1;
      } else {
        skip_count++;
      }
      if (flush_time + pre_active <= move_end) {
        return 0;
      }
    }
    m = move_next(m);
  }
}

int stepcompress_generate(stepcompress* sc, stepper_kinematics* sk, double start, double end) {
  if (sk->tq == nullptr) {
    return 0;
  }
  trapq_check_sentinels(sk->tq);
  move* tail = trapq_tail_sentinel(sk->tq);
  for (move* m = trapq_first(sk->tq);; m = move_next(m)) {
    if (m->print_time >= end) {
      break;
    }
    if (m->print_time + m->move_t <= start) {
      if (m == tail) {
        break;
      }
      continue;
    }
    const int ret = itersolve_gen_steps_range(sk, sc, m, start, end);
    if (ret) {
      return ret;
    }
    if (m == tail) {
      break;
    }
  }
  const int ret = stepcompress_commit(sc);
  if (ret) {
    return ret;
  }
  return stepcompress_flush(sc, UINT64_MAX);
}

double itersolve_check_active(stepper_kinematics* sk, double flush_time) {
  if (sk->tq == nullptr) {
    return 0.0;
  }
  trapq_check_sentinels(sk->tq);
  move* m = trapq_first(sk->tq);
  while (sk->last_flush_time >= m->print_time + m->move_t) {
    m = move_next(m);
  }
  for (;;) {
    if (move_is_active(sk, m)) {
      return m->print_time;
    }
    if (flush_time <= m->print_time + m->move_t) {
      return 0.0;
    }
    m = move_next(m);
  }
}

int32_t itersolve_is_active_axis(stepper_kinematics* sk, char axis) {
  if (axis < 'x' || axis > 'z') {
    return 0;
  }
  return (sk->active_flags & (AF_X << (axis - 'x'))) != 0;
}

void itersolve_set_trapq(stepper_kinematics* sk, trapq* tq, double step_dist) {
  sk->tq = tq;
  sk->step_dist = step_dist;
}

trapq* itersolve_get_trapq(stepper_kinematics* sk) { return sk->tq; }

double itersolve_calc_position_from_coord(stepper_kinematics* sk, double x, double y, double z) {
  move m{};
  m.start_pos.x = x;
  m.start_pos.y = y;
  m.start_pos.z = z;
  m.move_t = 1000.0;
  return sk->calc_position_cb(sk, &m, 500.0);
}

void itersolve_set_position(stepper_kinematics* sk, double x, double y, double z) {
  sk->commanded_pos = itersolve_calc_position_from_coord(sk, x, y, z);
}

double itersolve_get_commanded_pos(stepper_kinematics* sk) { return sk->commanded_pos; }

double itersolve_calc_position_at(stepper_kinematics* sk, double print_time) {
  trapq* tq = sk->tq;
  if (tq == nullptr) {
    return sk->commanded_pos;
  }
  trapq_check_sentinels(tq);
  for (list_node* n = tq->moves.root.next; n != &tq->moves.root; n = n->next) {
    move* m = move_from_node(n);
    if (m->print_time <= print_time && print_time <= m->print_time + m->move_t) {
      return sk->calc_position_cb(sk, m, print_time - m->print_time);
    }
  }
  return sk->commanded_pos;
}

void itersolve_update_position(stepper_kinematics* sk, double print_time) {
  sk->commanded_pos = itersolve_calc_position_at(sk, print_time);
  if (sk->post_cb) {
    sk->post_cb(sk);
  }
  sk->last_flush_time = print_time;
}

double itersolve_get_gen_steps_pre_active(stepper_kinematics* sk) { return sk->gen_steps_pre_active; }
double itersolve_get_gen_steps_post_active(stepper_kinematics* sk) { return sk->gen_steps_post_active; }

stepper_kinematics* stepper_kinematics_alloc(sk_calc_callback cb, int32_t active_flags) {
  auto* sk = static_cast<stepper_kinematics*>(std::calloc(1, sizeof(stepper_kinematics)));
  if (sk == nullptr) return nullptr;
  sk->calc_position_cb = cb;
  sk->active_flags = active_flags;
  return sk;
}

}  // namespace zelto::chelper
