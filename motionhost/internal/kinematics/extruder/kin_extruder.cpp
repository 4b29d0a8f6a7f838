#include "motionhost/internal/kinematics/extruder/kin_extruder.h"

#include <algorithm>
#include <cstdlib>

namespace zelto::extruder {
namespace {

using chelper::move;

pa_params* pa_from_node(chelper::list_node* n) { return ZC_LIST_ENTRY(n, pa_params, node); }

extruder_stepper* from_sk(chelper::stepper_kinematics* sk) { return reinterpret_cast<extruder_stepper*>(sk); }

// The coefficient that applies to a segment: 0 for a segment without the advance
// flag, else the newest entry that was active when the segment started.
double move_pressure_advance(extruder_stepper* es, const move* m) {
  if (m->axes_r.y == 0) return 0;
  chelper::list_node* n = es->pa_list.root.prev;
  pa_params* pa = pa_from_node(n);
  while (m->print_time < pa->active_print_time && !chelper::list_is_first(&pa->node, &es->pa_list)) {
    pa = pa_from_node(pa->node.prev);
  }
  return pa->pressure_advance;
}

// The integrand of segment m with positions taken relative to `base`. Here and in the
// integrals below, the operations and their order decide the last bits of every
// position, which the steps record (testdata/pressure_advance_steps.txt) holds alike on
// this machine and the board: regroup nothing without recording the steps again.
pa_poly pa_make_poly(extruder_stepper* es, const move* m, double base) {
  const double pa = move_pressure_advance(es, m);
  const double u = m->start_v, h = m->half_accel;
  const double b = base + pa * u;
  const double v = u + 2.0 * pa * h;
  return {b, b * 0.5, v * 0.5, h * (1.0 / 3.0), v * (1.0 / 3.0), h * 0.25};
}

// The integrals over [s, e], clipped to the segment [0, move_t], of the integrand and
// of t times it: {i, w}.
struct pa_integrals {
  double i, w;
};
inline pa_integrals pa_poly_integrals(const pa_poly& p, double move_t, double s, double e) {
  e = std::min(e, move_t);
  s = std::max(s, 0.0);
  const double si = s * (p.b + s * (p.half_v + s * p.third_h));
  const double ei = e * (p.b + e * (p.half_v + e * p.third_h));
  const double swi = s * s * (p.half_b + s * (p.third_v + s * p.quarter_h));
  const double ewi = e * e * (p.half_b + e * (p.third_v + e * p.quarter_h));
  return {ei - si, ewi - swi};
}

// The integral of (t - t0) * (position + pa * velocity) over [s, e] of one segment.
inline double pa_poly_integrate(const pa_poly& p, double move_t, double s, double e, double t0) {
  const pa_integrals r = pa_poly_integrals(p, move_t, s, e);
  return r.w - t0 * r.i;
}

double pa_move_integrate(extruder_stepper* es, move* m, double base, double s, double e, double t0) {
  return pa_poly_integrate(pa_make_poly(es, m, base), m->move_t, s, e, t0);
}

// The same integral summed neighbour by neighbour, for a window that reaches over more
// neighbours than the record holds.
double pa_range_walk(extruder_stepper* es, move* m, double t, double hst) {
  double start = t - hst, end = t + hst;
  const double start_base = m->start_pos.x;
  double res = pa_move_integrate(es, m, 0, start, t, start);
  res -= pa_move_integrate(es, m, 0, t, end, end);
  move* prev = m;
  while (start < 0) {
    prev = chelper::move_prev(prev);
    start += prev->move_t;
    res += pa_move_integrate(es, prev, prev->start_pos.x - start_base, start, prev->move_t, start);
  }
  move* next = m;
  while (end > next->move_t) {
    end -= next->move_t;
    next = chelper::move_next(next);
    res -= pa_move_integrate(es, next, next->start_pos.x - start_base, 0, end, end);
  }
  return res;
}

// Extends a side's record to neighbour k (0 nearest), walking one segment further.
// `dir` is move_prev or move_next.
void pa_extend(extruder_stepper* es, pa_side& side, int k, move* m, move* (*dir)(move*), double start_base) {
  while (side.count <= k) {
    const int j = side.count;
    move* seg = dir(j == 0 ? m : const_cast<move*>(side.seg[j - 1]));
    side.seg[j] = seg;
    side.move_t[j] = seg->move_t;
    side.poly[j] = pa_make_poly(es, seg, seg->start_pos.x - start_base);
    side.reach[j] = (j == 0 ? 0.0 : side.reach[j - 1]) + seg->move_t;
    side.count++;
  }
}

// The first neighbour k for which `in(k)` holds, extending the record as far as it
// takes; -1 when none of the record's neighbours qualifies. `in` must hold for every
// neighbour after the first that it holds for, so the search may start where the last
// one ended: the solver's times move little from one question to the next.
template <typename In>
inline int pa_find(extruder_stepper* es, pa_side& side, move* m, move* (*dir)(move*), double start_base, In in) {
  int k = side.last;
  pa_extend(es, side, k, m, dir, start_base);
  if (in(k)) {
    while (k > 0 && in(k - 1)) --k;
  } else {
    do {
      if (++k >= kPaNeighbours) return -1;
      pa_extend(es, side, k, m, dir, start_base);
    } while (!in(k));
  }
  side.last = k;
  return k;
}

// Puts neighbours up to k - 1 into the sums: their whole integrals i and w, and i
// weighted by the time from the segment's edge to the neighbour's far end (`far`, the
// segments before) or near end (the segments after).
void pa_sum(pa_side& side, int k, bool far) {
  while (side.summed < k) {
    const int j = side.summed;
    const pa_integrals r = pa_poly_integrals(side.poly[j], side.move_t[j], 0.0, side.move_t[j]);
    const double near = far ? side.reach[j] : (j == 0 ? 0.0 : side.reach[j - 1]);
    side.sum_i[j] = (j == 0 ? 0.0 : side.sum_i[j - 1]) + r.i;
    side.sum_w[j] = (j == 0 ? 0.0 : side.sum_w[j - 1]) + r.w;
    side.sum_ti[j] = (j == 0 ? 0.0 : side.sum_ti[j - 1]) + near * r.i;
    side.summed++;
  }
}

// The triangle-weighted integral around time t of segment m, with the window reaching
// into the neighbouring segments where it goes beyond m. A neighbour covered whole adds
// w - t0 * i, with t0 the window's edge in that neighbour's time; those terms come
// from the kept sums, the neighbour where the window ends is integrated afresh.
double pa_range_integrate(extruder_stepper* es, move* m, double t, double hst) {
  pa_neighbours& nb = es->neighbours;
  const double start_base = m->start_pos.x;
  // Without its queue the record cannot tell when the segments change: nothing is kept.
  const std::uint64_t trapq_generation = es->sk.tq != nullptr ? es->sk.tq->generation : 0;
  if (es->sk.tq == nullptr || nb.m != m || nb.trapq_generation != trapq_generation ||
      nb.pa_generation != es->pa_generation) {
    nb.m = m;
    nb.trapq_generation = trapq_generation;
    nb.pa_generation = es->pa_generation;
    nb.own = pa_make_poly(es, m, 0);
    nb.prev.count = nb.prev.summed = nb.prev.last = 0;
    nb.next.count = nb.next.summed = nb.next.last = 0;
  }
  const double start = t - hst, end = t + hst;
  double res = pa_poly_integrate(nb.own, m->move_t, start, t, start);
  res -= pa_poly_integrate(nb.own, m->move_t, t, end, end);
  if (start < 0) {
    // Neighbour k starts `reach[k]` before m; the window starts in the first one whose
    // start it does not reach.
    pa_side& p = nb.prev;
    const int k = pa_find(es, p, m, chelper::move_prev, start_base, [&](int j) { return start + p.reach[j] >= 0; });
    if (k < 0) return pa_range_walk(es, m, t, hst);
    if (k > 0) {
      // Whole neighbours j < k: the sum of w - (start + reach[j]) * i.
      pa_sum(p, k, true);
      res += p.sum_w[k - 1] - start * p.sum_i[k - 1] - p.sum_ti[k - 1];
    }
    const double t0 = start + p.reach[k];
    res += pa_poly_integrate(p.poly[k], p.move_t[k], t0, p.move_t[k], t0);
  }
  const double over = end - m->move_t;
  if (over > 0) {
    pa_side& n = nb.next;
    const int k = pa_find(es, n, m, chelper::move_next, start_base, [&](int j) { return !(over > n.reach[j]); });
    if (k < 0) return pa_range_walk(es, m, t, hst);
    if (k > 0) {
      // Whole neighbours j < k: the sum of w - (over - reach[j - 1]) * i.
      pa_sum(n, k, false);
      res -= n.sum_w[k - 1] - over * n.sum_i[k - 1] + n.sum_ti[k - 1];
    }
    const double t0 = over - (k == 0 ? 0.0 : n.reach[k - 1]);
    res -= pa_poly_integrate(n.poly[k], n.move_t[k], 0, t0, t0);
  }
  return res;
}

}  // namespace

double extruder_calc_position(chelper::stepper_kinematics* sk, move* m, double move_time) {
  extruder_stepper* es = from_sk(sk);
  const double hst = es->half_smooth_time;
  if (hst == 0) return m->start_pos.x + chelper::move_get_distance(m, move_time);
  const double area = pa_range_integrate(es, m, move_time, hst);
  return m->start_pos.x + area * es->inv_half_smooth_time2;
}

extruder_stepper* extruder_stepper_alloc() {
  auto* es = static_cast<extruder_stepper*>(std::calloc(1, sizeof(extruder_stepper)));
  if (es == nullptr) return nullptr;
  auto* first = static_cast<pa_params*>(std::calloc(1, sizeof(pa_params)));
  if (first == nullptr) {
    std::free(es);
    return nullptr;
  }
  chelper::list_init(&es->pa_list);
  chelper::list_add_tail(&first->node, &es->pa_list);
  es->sk.calc_position_cb = extruder_calc_position;
  es->sk.active_flags = chelper::AF_X;
  return es;
}

void extruder_stepper_free(extruder_stepper* es) {
  if (es == nullptr) return;
  while (!chelper::list_empty(&es->pa_list)) {
    chelper::list_node* n = es->pa_list.root.next;
    chelper::list_del(n);
    std::free(pa_from_node(n));
  }
  std::free(es);
}

void extruder_set_pressure_advance(extruder_stepper* es, double print_time, double pressure_advance,
                                   double smooth_time) {
  const double hst = smooth_time * 0.5, old_hst = es->half_smooth_time;
  es->half_smooth_time = hst;
  es->pa_generation++;
  es->sk.gen_steps_pre_active = es->sk.gen_steps_post_active = hst;

  // Entries that no segment still to be stepped can reach are dropped; the newest
  // one always stays.
  const double cleanup_time = es->sk.last_flush_time - std::max(hst, old_hst);
  while (!chelper::list_is_last(es->pa_list.root.next, &es->pa_list)) {
    chelper::list_node* first = es->pa_list.root.next;
    if (!(pa_from_node(first->next)->active_print_time < cleanup_time)) break;
    chelper::list_del(first);
    std::free(pa_from_node(first));
  }

  if (hst == 0) return;
  es->inv_half_smooth_time2 = 1.0 / (hst * hst);
  pa_params* last = pa_from_node(es->pa_list.root.prev);
  if (last->pressure_advance == pressure_advance) return;
  auto* pa = static_cast<pa_params*>(std::calloc(1, sizeof(pa_params)));
  if (pa == nullptr) return;
  pa->pressure_advance = pressure_advance;
  pa->active_print_time = print_time;
  chelper::list_add_tail(&pa->node, &es->pa_list);
}

int extruder_pa_list_length(const extruder_stepper* es) {
  int n = 0;
  for (const chelper::list_node* p = es->pa_list.root.next; p != &es->pa_list.root; p = p->next) ++n;
  return n;
}

chelper::StepperKinematics ExtruderStepperAlloc() {
  extruder_stepper* es = extruder_stepper_alloc();
  return {es != nullptr ? &es->sk : nullptr};
}

void ExtruderStepperFree(chelper::StepperKinematics& sk) {
  extruder_stepper_free(from_sk(sk.sk));
  sk.sk = nullptr;
}

void ExtruderSetPressureAdvance(chelper::StepperKinematics sk, double print_time, double pressure_advance,
                                double smooth_time) {
  if (sk.sk != nullptr) extruder_set_pressure_advance(from_sk(sk.sk), print_time, pressure_advance, smooth_time);
}

}  // namespace zelto::extruder
