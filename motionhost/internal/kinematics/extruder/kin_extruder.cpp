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

// The integral of (t - t0) * (position + pa * velocity) over [s, e] of one segment,
// with positions taken relative to `base`.
double pa_move_integrate(extruder_stepper* es, move* m, double base, double s, double e, double t0) {
  e = std::min(e, m->move_t);
  s = std::max(s, 0.0);
  const double pa = move_pressure_advance(es, m);
  const double u = m->start_v, h = m->half_accel;
  const double b = base + pa * u;
  const double v = u + 2.0 * pa * h;
  const double i = extruder_integrate(b, v, h, s, e);
  const double w = extruder_integrate_time(b, v, h, s, e);
  return w - t0 * i;
}

// The triangle-weighted integral around time t of segment m, walking into the
// neighbouring segments where the window reaches beyond m.
double pa_range_integrate(extruder_stepper* es, move* m, double t, double hst) {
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
