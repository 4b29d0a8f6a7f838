/*
 * Puts a transform between the step solver and a stepper's inner model. A new record has no
 * position function until an inner record is set; transforms then adjust scales, offsets and
 * active axes. Each position query writes the transformed point into the private move and
 * evaluates the inner model there.
 */
#include "motionhost/internal/chelper/kin_dual_carriage.h"

#include <cstdlib>

namespace zelto::chelper {

namespace {
dual_carriage_stepper* as_dc(stepper_kinematics* sk) { return reinterpret_cast<dual_carriage_stepper*>(sk); }
}  // namespace

stepper_kinematics* dual_carriage_alloc() {
  auto* dc = static_cast<dual_carriage_stepper*>(std::calloc(1, sizeof(dual_carriage_stepper)));
  if (dc == nullptr) return nullptr;
  dc->m.move_t = 1000.0;
  dc->x_scale = 1.0;
  dc->y_scale = 1.0;
  return &dc->sk;
}

// Call this before freezing an axis: copying the inner flags makes an axis dropped earlier active
// again.
void dual_carriage_set_sk(stepper_kinematics* sk, stepper_kinematics* orig_sk) {
  dual_carriage_stepper* dc = as_dc(sk);
  dc->sk.calc_position_cb = dual_carriage_calc_position;
  dc->orig_sk = orig_sk;
  dc->sk.active_flags = orig_sk->active_flags;
}

int dual_carriage_set_transform(stepper_kinematics* sk, char axis, double scale, double offs) {
  dual_carriage_stepper* dc = as_dc(sk);
  int32_t flag;
  if (axis == 'x') {
    dc->x_scale = scale;
    dc->x_offs = offs;
    flag = AF_X;
  } else if (axis == 'y') {
    dc->y_scale = scale;
    dc->y_offs = offs;
    flag = AF_Y;
  } else {
    return -1;
  }
  if (scale == 0.0) {
    dc->sk.active_flags &= ~flag;
  } else if (dc->orig_sk != nullptr && (dc->orig_sk->active_flags & flag)) {
    dc->sk.active_flags |= flag;
  }
  return 0;
}

double dual_carriage_calc_position(stepper_kinematics* sk, move* m, double move_time) {
  dual_carriage_stepper* dc = as_dc(sk);
  const coord c = move_get_coord(m, move_time);
  dc->m.start_pos.x = dc->x_offs + c.x * dc->x_scale;
  dc->m.start_pos.y = dc->y_offs + c.y * dc->y_scale;
  dc->m.start_pos.z = c.z;
  // The inner record is passed, not the wrapper, because its function may cast the pointer to its
  // own type. With scale -1 and offset 300, x = 10 arrives as 290.
  return dc->orig_sk->calc_position_cb(dc->orig_sk, &dc->m, 500.0);
}

}  // namespace zelto::chelper
