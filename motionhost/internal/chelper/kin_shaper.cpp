#include "motionhost/internal/chelper/kin_shaper.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "motionhost/internal/chelper/kin_cartesian.h"
#include "motionhost/internal/chelper/kin_corexy.h"
#include "motionhost/internal/chelper/kin_corexz.h"
#include "motionhost/internal/chelper/itersolve_range.h"

namespace zelto::chelper {
namespace {

inline input_shaper* as_shaper(stepper_kinematics* sk) { return reinterpret_cast<input_shaper*>(sk); }

// Walks the pulses of sp around time T of segment m and hands each pulse's amplitude,
// segment and time in that segment to add. Each pulse walks from where the previous
// one ended, so a pulse reaching into a neighbouring segment costs one step along the
// chain.
template <typename Add>
[[gnu::always_inline]] inline void walk_pulses(const input_shaper* is, const shaper_pulses* sp, move* m, double move_time, Add add) {
  const list_node* root = is->sk.tq != nullptr ? &is->sk.tq->moves.root : nullptr;
  move* bm = m;
  double bt = move_time;
  for (int i = sp->p_ind - 1; i >= 0; i--) {
    const double pt = sp->pulses[i].t;
    double t = bt + pt;
    while (t < 0.0) {
      if (bm->node.prev == root) {
        t = 0.0;  // before the head sentinel: nothing earlier to look at
        break;
      }
      bm = move_prev(bm);
      t += bm->move_t;
    }
    add(sp->pulses[i].a, bm, t);
    bt = t - pt;
  }
  move* fm = m;
  double ft = move_time;
  for (int i = sp->p_ind; i < sp->num_pulses; i++) {
    const double pt = sp->pulses[i].t;
    double t = ft + pt;
    while (t > fm->move_t) {
      t -= fm->move_t;
      fm = move_next(fm);
    }
    add(sp->pulses[i].a, fm, t);
    ft = t - pt;
  }
}

inline double axis_position(const move* m, int axis, double move_time) {
  return m->start_pos.axis[axis] + m->axes_r.axis[axis] * move_get_distance(m, move_time);
}

// The shaped coordinate of one axis at time T of segment m.
inline double shaped_axis_position(const input_shaper* is, move* m, int axis, double move_time) {
  double res = 0.0;
  walk_pulses(is, &is->sp[axis], m, move_time,
              [&res, axis](double a, const move* pm, double t) { res += a * axis_position(pm, axis, t); });
  return res;
}

// The shaped x and y coordinates at once, for the common case of the same pulses on
// both axes: one walk, and each pulse's distance worked out once. Every coordinate is
// summed with the same operations in the same order as one axis at a time.
[[gnu::always_inline]] inline void shaped_xy_position(const input_shaper* is, move* m, double move_time, double* x, double* y) {
#if defined(__SSE2__)
  __m128d res = _mm_setzero_pd();
  walk_pulses(is, &is->sp[0], m, move_time, [&res](double a, const move* pm, double t) {
    const __m128d d = _mm_set1_pd(move_get_distance(pm, t));
    const __m128d pos = _mm_add_pd(_mm_loadu_pd(&pm->start_pos.x), _mm_mul_pd(_mm_loadu_pd(&pm->axes_r.x), d));
    res = _mm_add_pd(res, _mm_mul_pd(_mm_set1_pd(a), pos));
  });
  *x = _mm_cvtsd_f64(res);
  *y = _mm_cvtsd_f64(_mm_unpackhi_pd(res, res));
#else
  double rx = 0.0, ry = 0.0;
  walk_pulses(is, &is->sp[0], m, move_time, [&rx, &ry](double a, const move* pm, double t) {
    const double d = move_get_distance(pm, t);
    rx += a * (pm->start_pos.x + pm->axes_r.x * d);
    ry += a * (pm->start_pos.y + pm->axes_r.y * d);
  });
  *x = rx;
  *y = ry;
#endif
}

// The wrapped record's position on the private move: a known position function is
// called directly (the solver then sees no call at all), any other through its pointer.
template <sk_calc_callback Orig>
inline double orig_position(input_shaper* is) {
  stepper_kinematics* orig = is->orig_sk;
  if (Orig != nullptr && orig->calc_position_cb == Orig) {
    return Orig(orig, &is->m, 500.0);
  }
  return orig->calc_position_cb(orig, &is->m, 500.0);
}

template <int Axis, sk_calc_callback Orig>
[[gnu::always_inline]] inline double shaper_axis_calc_position(stepper_kinematics* sk, move* m, double move_time) {
  input_shaper* is = as_shaper(sk);
  if (!is->sp[Axis].num_pulses) {
    return is->orig_sk->calc_position_cb(is->orig_sk, m, move_time);
  }
  is->m.start_pos.axis[Axis] = shaped_axis_position(is, m, Axis, move_time);
  return orig_position<Orig>(is);
}

template <sk_calc_callback Orig>
[[gnu::always_inline]] inline double shaper_xyz_calc_position(stepper_kinematics* sk, move* m, double move_time) {
  input_shaper* is = as_shaper(sk);
  if (!is->sp[0].num_pulses && !is->sp[1].num_pulses && !is->sp[2].num_pulses) {
    return is->orig_sk->calc_position_cb(is->orig_sk, m, move_time);
  }
  is->m.start_pos = move_get_coord(m, move_time);
  int axis = 0;
  if (is->xy_same_pulses) {
    shaped_xy_position(is, m, move_time, &is->m.start_pos.x, &is->m.start_pos.y);
    axis = 2;
  }
  for (; axis < 3; axis++) {
    if (is->sp[axis].num_pulses) {
      is->m.start_pos.axis[axis] = shaped_axis_position(is, m, axis, move_time);
    }
  }
  return orig_position<Orig>(is);
}

void shaper_commanded_pos_post_fixup(stepper_kinematics* sk) {
  input_shaper* is = as_shaper(sk);
  is->orig_sk->commanded_pos = sk->commanded_pos;
  is->orig_sk->post_cb(is->orig_sk);
  sk->commanded_pos = is->orig_sk->commanded_pos;
}

void shaper_note_generation_time(input_shaper* is) {
  double pre_active = 0.0;
  double post_active = 0.0;
  for (int axis = 0; axis < 3; axis++) {
    const shaper_pulses* sp = &is->sp[axis];
    if ((is->sk.active_flags & (AF_X << axis)) && sp->num_pulses) {
      if (sp->pulses[sp->num_pulses - 1].t > pre_active) {
        pre_active = sp->pulses[sp->num_pulses - 1].t;
      }
      if (-sp->pulses[0].t > post_active) {
        post_active = -sp->pulses[0].t;
      }
    }
  }
  is->sk.gen_steps_pre_active = pre_active;
  is->sk.gen_steps_post_active = post_active;
}

void init_shaper(int n, const double a[], const double t[], shaper_pulses* sp) {
  if (n == 0) {
    sp->num_pulses = sp->p_ind = 0;
    return;
  }
  double sum_a = 0.0;
  for (int i = 0; i < n; i++) {
    sum_a += a[i];
  }
  // Reversed and negated: the position at T sums commanded positions at T - t[i].
  for (int i = 0; i < n; i++) {
    sp->pulses[n - 1 - i].t = -t[i];
    sp->pulses[n - 1 - i].a = a[i] / sum_a;
  }
  sp->num_pulses = n;
  // Centre the pulses so their weighted mean time is 0.
  double ts = 0.0;
  for (int i = 0; i < n; i++) {
    ts += sp->pulses[i].a * sp->pulses[i].t;
  }
  for (int i = 0; i < n; i++) {
    sp->pulses[i].t -= ts;
  }
  int p_ind = 0;
  while (p_ind < n && sp->pulses[p_ind].t <= 0.0) {
    p_ind++;
  }
  sp->p_ind = p_ind;
}

// The position function of a wrapper with these active axes, made for the wrapped
// record's position function when that is a common one, and the solver made for it.
struct ShaperFunctions {
  sk_calc_callback calc;
  sk_range_callback range;
};

template <sk_calc_callback F>
int shaper_gen_steps_range(stepper_kinematics* sk, stepcompress* sc, move* m, double abs_start, double abs_end) {
  return solver::gen_steps_range_impl(sk, sc, m, abs_start, abs_end, solver::DirectCalc<F>{});
}

template <sk_calc_callback F>
constexpr ShaperFunctions functions_of() {
  return {F, shaper_gen_steps_range<F>};
}

template <sk_calc_callback Orig>
ShaperFunctions functions_for(int32_t af) {
  switch (af & (AF_X | AF_Y | AF_Z)) {
    case AF_X: return functions_of<shaper_axis_calc_position<0, Orig>>();
    case AF_Y: return functions_of<shaper_axis_calc_position<1, Orig>>();
    case AF_Z: return functions_of<shaper_axis_calc_position<2, Orig>>();
    default: return functions_of<shaper_xyz_calc_position<Orig>>();
  }
}

ShaperFunctions functions_for_flags(const stepper_kinematics* orig, int32_t af) {
  const sk_calc_callback cb = orig->calc_position_cb;
  if (cb == corexy_stepper_plus_calc_position) return functions_for<corexy_stepper_plus_calc_position>(af);
  if (cb == corexy_stepper_minus_calc_position) return functions_for<corexy_stepper_minus_calc_position>(af);
  if (cb == cart_stepper_x_calc_position) return functions_for<cart_stepper_x_calc_position>(af);
  if (cb == cart_stepper_y_calc_position) return functions_for<cart_stepper_y_calc_position>(af);
  if (cb == cart_stepper_z_calc_position) return functions_for<cart_stepper_z_calc_position>(af);
  if (cb == corexz_stepper_plus_calc_position) return functions_for<corexz_stepper_plus_calc_position>(af);
  if (cb == corexz_stepper_minus_calc_position) return functions_for<corexz_stepper_minus_calc_position>(af);
  return functions_for<nullptr>(af);
}

void select_functions(input_shaper* is, int32_t af) {
  const ShaperFunctions f = functions_for_flags(is->orig_sk, af);
  is->sk.calc_position_cb = f.calc;
  is->sk.range_cb = f.range;
  is->sk.range_cb_for = f.calc;
}

// Whether x and y have the same pulses, which one walk then serves.
void note_xy_pulses(input_shaper* is) {
  const shaper_pulses& x = is->sp[0];
  const shaper_pulses& y = is->sp[1];
  bool same = x.num_pulses > 0 && x.num_pulses == y.num_pulses && x.p_ind == y.p_ind;
  for (int i = 0; same && i < x.num_pulses; i++) {
    same = std::memcmp(&x.pulses[i].t, &y.pulses[i].t, sizeof(double)) == 0 &&
           std::memcmp(&x.pulses[i].a, &y.pulses[i].a, sizeof(double)) == 0;
  }
  is->xy_same_pulses = same;
}

}  // namespace

stepper_kinematics* input_shaper_alloc() {
  auto* is = static_cast<input_shaper*>(std::calloc(1, sizeof(input_shaper)));
  if (is == nullptr) {
    return nullptr;
  }
  is->m.move_t = 1000.0;
  return &is->sk;
}

int input_shaper_set_sk(stepper_kinematics* sk, stepper_kinematics* orig_sk) {
  input_shaper* is = as_shaper(sk);
  const int32_t af = orig_sk->active_flags;
  if (!(af & (AF_X | AF_Y | AF_Z))) {
    return -1;
  }
  is->orig_sk = orig_sk;
  // Exactly one axis gets the one-axis function, any other combination the combined one.
  const bool one_axis = af == AF_X || af == AF_Y || af == AF_Z;
  select_functions(is, one_axis ? af : AF_X | AF_Y);
  is->sk.active_flags = af;
  is->sk.commanded_pos = orig_sk->commanded_pos;
  is->sk.last_flush_time = orig_sk->last_flush_time;
  is->sk.last_move_time = orig_sk->last_move_time;
  is->sk.post_cb = orig_sk->post_cb != nullptr ? shaper_commanded_pos_post_fixup : nullptr;
  return 0;
}

void input_shaper_update_sk(stepper_kinematics* sk) {
  input_shaper* is = as_shaper(sk);
  is->sk.active_flags = is->orig_sk->active_flags;
  select_functions(is, is->sk.active_flags);
  shaper_note_generation_time(is);
}

int input_shaper_set_shaper_params(stepper_kinematics* sk, char axis, int n, const double a[],
                                   const double t[]) {
  if (axis != 'x' && axis != 'y' && axis != 'z') {
    return -1;
  }
  input_shaper* is = as_shaper(sk);
  const int ax = axis - 'x';
  if (is->orig_sk == nullptr || !(is->orig_sk->active_flags & (AF_X << ax))) {
    return 0;
  }
  shaper_pulses* sp = &is->sp[ax];
  int status = 0;
  if (n > kMaxShaperPulses || n < 0) {
    sp->num_pulses = 0;
    status = -1;
  } else {
    for (int i = 0; i + 1 < n; i++) {
      if (!(t[i] < t[i + 1])) {
        status = -1;
        break;
      }
    }
    // Amplitudes are normalised by their sum; a zero sum would make every shaped
    // position NaN.
    double sum_a = 0.0;
    for (int i = 0; i < n; i++) {
      sum_a += a[i];
    }
    if (n > 0 && !(sum_a != 0.0 && std::isfinite(sum_a))) {
      status = -1;
    }
    if (status == 0) {
      init_shaper(n, a, t, sp);
    }
  }
  note_xy_pulses(is);
  shaper_note_generation_time(is);
  return status;
}

}  // namespace zelto::chelper
