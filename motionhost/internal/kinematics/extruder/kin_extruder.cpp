#include "motionhost/internal/kinematics/extruder/kin_extruder.h"

#include <algorithm>
#include <cstdlib>

namespace zelto::extruder {
namespace {

using chelper::move;

pa_params* pa_from_node(chelper::list_node* n) { return ZC_LIST_ENTRY(n, pa_params, node); }

extruder_stepper* from_sk(chelper::stepper_kinematics* sk) { return reinterpret_cast<extruder_stepper*>(sk); }

// The integral of b + v*t + h*t^2 from s to e.
double extruder_integrate(double b, double v, double h, double s, double e) {
  const double half_v = v * 0.5, third_h = h * (1.0 / 3.0);
  const double si = s * (b + s * (half_v + s * third_h));
  const double ei = e * (b + e * (half_v + e * third_h));
  return ei - si;
}

// The integral of t * (b + v*t + h*t^2) from s to e.
double extruder_integrate_time(double b, double v, double h, double s, double e) {
  const double half_b = b * 0.5, third_v = v * (1.0 / 3.0), quarter_h = h * 0.25;
  const double si = s * s * (half_b + s * (third_v + s * quarter_h));
  const double ei = e * e * (half_b + e * (third_v + e * quarter_h));
  return ei - si;
}

// The coefficient that applies to a segment: 0 for a segment without the advance
// flag, else the newest entry that was active when the segment started.
double move_pressure_advance(extruder_stepper* es, move* m) {
  if (m->axes_r.y == 0) return 0;
  chelper::list_node* n = es->pa_list.root.prev;
  pa_params* pa = pa_from_node(n);
  while (m->print_time < pa->active_print_time && !chelper::list_is_first(&pa->node, &es->pa_list)) {
    pa = pa_from_node(pa->node.prev);
  }
  return pa->pressure_advance;
}

// The integrals over [s, e] of one segment of (position + pa * velocity) and of t times
// it, with positions taken relative to `base`: {i, w}.
struct pa_integrals {
  double i, w;
};
pa_integrals pa_move_integrals(extruder_stepper* es, move* m, double base, double s, double e) {
  e = std::min(e, m->move_t);
  s = std::max(s, 0.0);
  const double pa = move_pressure_advance(es, m);
  const double u = m->start_v, h = m->half_accel;
  const double b = base + pa * u;
  const double v = u + 2.0 * pa * h;
  return {extruder_integrate(b, v, h, s, e), extruder_integrate_time(b, v, h, s, e)};
}

// The integral of (t - t0) * (position + pa * velocity) over [s, e] of one segment.
double pa_move_integrate(extruder_stepper* es, move* m, double base, double s, double e, double t0) {
  const pa_integrals r = pa_move_integrals(es, m, base, s, e);
  return r.w - t0 * r.i;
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
void pa_extend(pa_side& side, int k, move* m, move* (*dir)(move*), double start_base) {
  while (side.count <= k) {
    const int j = side.count;
    move* seg = dir(j == 0 ? m : const_cast<move*>(side.seg[j - 1]));
    side.seg[j] = seg;
    side.base[j] = seg->start_pos.x - start_base;
    side.reach[j] = (j == 0 ? 0.0 : side.reach[j - 1]) + seg->move_t;
    side.count++;
  }
}

// Puts neighbours up to k - 1 into the sums: their whole integrals i and w, and i
// weighted by the time from the segment's edge to the neighbour's far end (`far`, the
// segments before) or near end (the segments after).
void pa_sum(extruder_stepper* es, pa_side& side, int k, bool far) {
  while (side.summed < k) {
    const int j = side.summed;
    move* seg = const_cast<move*>(side.seg[j]);
    const pa_integrals r = pa_move_integrals(es, seg, side.base[j], 0.0, seg->move_t);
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
  // Without its queue the record cannot tell when the segments change: nothing is kept.
  const std::uint64_t trapq_generation = es->sk.tq != nullptr ? es->sk.tq->generation : 0;
  if (es->sk.tq == nullptr || nb.m != m || nb.trapq_generation != trapq_generation ||
      nb.pa_generation != es->pa_generation) {
    nb.m = m;
    nb.trapq_generation = trapq_generation;
    nb.pa_generation = es->pa_generation;
    nb.prev.count = nb.prev.summed = nb.next.count = nb.next.summed = 0;
  }
  const double start = t - hst, end = t + hst;
  const double start_base = m->start_pos.x;
  double res = pa_move_integrate(es, m, 0, start, t, start);
  res -= pa_move_integrate(es, m, 0, t, end, end);
  if (start < 0) {
    // Neighbour k starts `reach[k]` before m; the window starts in the first one whose
    // start it does not reach.
    int k = 0;
    for (;; ++k) {
      if (k >= kPaNeighbours) return pa_range_walk(es, m, t, hst);
      pa_extend(nb.prev, k, m, chelper::move_prev, start_base);
      if (start + nb.prev.reach[k] >= 0) break;
    }
    if (k > 0) {
      // Whole neighbours j < k: the sum of w - (start + reach[j]) * i.
      pa_sum(es, nb.prev, k, true);
      const pa_side& p = nb.prev;
      res += p.sum_w[k - 1] - start * p.sum_i[k - 1] - p.sum_ti[k - 1];
    }
    move* seg = const_cast<move*>(nb.prev.seg[k]);
    const double t0 = start + nb.prev.reach[k];
    res += pa_move_integrate(es, seg, nb.prev.base[k], t0, seg->move_t, t0);
  }
  const double over = end - m->move_t;
  if (over > 0) {
    int k = 0;
    for (;; ++k) {
      if (k >= kPaNeighbours) return pa_range_walk(es, m, t, hst);
      pa_extend(nb.next, k, m, chelper::move_next, start_base);
      if (!(over > nb.next.reach[k])) break;
    }
    if (k > 0) {
      // Whole neighbours j < k: the sum of w - (over - reach[j - 1]) * i.
      pa_sum(es, nb.next, k, false);
      const pa_side& n = nb.next;
      res -= n.sum_w[k - 1] - over * n.sum_i[k - 1] + n.sum_ti[k - 1];
    }
    move* seg = const_cast<move*>(nb.next.seg[k]);
    const double t0 = over - (k == 0 ? 0.0 : nb.next.reach[k - 1]);
    res -= pa_move_integrate(es, seg, nb.next.base[k], 0, t0, t0);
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
