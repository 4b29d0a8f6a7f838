#include "motionhost/internal/chelper/kin_shaper.h"

#include <cmath>
#include <cstdlib>

namespace zelto::chelper {
namespace {

inline input_shaper* as_shaper(stepper_kinematics* sk) { return reinterpret_cast<input_shaper*>(sk); }

inline double axis_position(const move* m, int axis, double move_time) {
  return m->start_pos.axis[axis] + m->axes_r.axis[axis] * move_get_distance(m, move_time);
}

// The shaped coordinate of one axis at time T of segment m. Each pulse walks from where
// the previous one ended, so a pulse reaching into a neighbouring segment costs one
// step along the chain.
double shaped_axis_position(const input_shaper* is, move* m, int axis, double move_time) {
  const shaper_pulses* sp = &is->sp[axis];
  const list_node* root = is->sk.tq != nullptr ? &is->sk.tq->moves.root : nullptr;
  double res = 0.0;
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
    res += sp->pulses[i].a * axis_position(bm, axis, t);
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
    res += sp->pulses[i].a * axis_position(fm, axis, t);
    ft = t - pt;
  }
  return res;
}

template <int Axis>
double shaper_axis_calc_position(stepper_kinematics* sk, move* m, double move_time) {
  input_shaper* is = as_shaper(sk);
  if (!is->sp[Axis].num_pulses) {
    return is->orig_sk->calc_position_cb(is->orig_sk, m, move_time);
  }
  is->m.start_pos.axis[Axis] = shaped_axis_position(is, m, Axis, move_time);
  return is->orig_sk->calc_position_cb(is->orig_sk, &is->m, 500.0);
}

double shaper_xyz_calc_position(stepper_kinematics* sk, move* m, double move_time) {
  input_shaper* is = as_shaper(sk);
  if (!is->sp[0].num_pulses && !is->sp[1].num_pulses && !is->sp[2].num_pulses) {
    return is->orig_sk->calc_position_cb(is->orig_sk, m, move_time);
  }
  is->m.start_pos = move_get_coord(m, move_time);
  for (int axis = 0; axis < 3; axis++) {
    if (is->sp[axis].num_pulses) {
      is->m.start_pos.axis[axis] = shaped_axis_position(is, m, axis, move_time);
    }
  }
  return is->orig_sk->calc_position_cb(is->orig_sk, &is->m, 500.0);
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

sk_calc_callback callback_for_flags(int32_t af) {
  switch (af & (AF_X | AF_Y | AF_Z)) {
    case AF_X: return shaper_axis_calc_position<0>;
    case AF_Y: return shaper_axis_calc_position<1>;
    case AF_Z: return shaper_axis_calc_position<2>;
    default: return shaper_xyz_calc_position;
  }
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
  if (af == AF_X) {
    is->sk.calc_position_cb = shaper_axis_calc_position<0>;
  } else if (af == AF_Z) {
    is->sk.calc_position_cb = shaper_axis_calc_position<2>;
  } else if (af == AF_Y) {
    is->sk.calc_position_cb = shaper_axis_calc_position<1>;
  } else if (af & (AF_X | AF_Y | AF_Z)) {
    is->sk.calc_position_cb = shaper_xyz_calc_position;
  } else {
    return -1;
  }
  is->sk.active_flags = af;
  is->sk.commanded_pos = orig_sk->commanded_pos;
  is->sk.last_flush_time = orig_sk->last_flush_time;
  is->sk.last_move_time = orig_sk->last_move_time;
  is->orig_sk = orig_sk;
  is->sk.post_cb = orig_sk->post_cb != nullptr ? shaper_commanded_pos_post_fixup : nullptr;
  return 0;
}

void input_shaper_update_sk(stepper_kinematics* sk) {
  input_shaper* is = as_shaper(sk);
  is->sk.active_flags = is->orig_sk->active_flags;
  is->sk.calc_position_cb = callback_for_flags(is->sk.active_flags);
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
  shaper_note_generation_time(is);
  return status;
}

}  // namespace zelto::chelper
