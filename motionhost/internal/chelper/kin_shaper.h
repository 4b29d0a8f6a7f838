// Input shaping of stepper positions: a kinematics wrapper whose position function
// replaces each shaped Cartesian coordinate at time T by a weighted sum of the commanded
// coordinates at nearby times (the pulses), then evaluates the wrapped record's
// position function on a private stationary move holding the shaped coordinates.
#pragma once

#include "motionhost/internal/chelper/itersolve.h"
#include "motionhost/internal/chelper/trapq.h"

namespace zelto::chelper {

inline constexpr int kMaxShaperPulses = 10;

struct shaper_pulses {
  int num_pulses;  // 0: axis not shaped
  int p_ind;       // index of the first pulse with a positive time
  struct {
    double t, a;
  } pulses[kMaxShaperPulses];
};

struct input_shaper {
  stepper_kinematics sk;
  stepper_kinematics* orig_sk;
  move m;
  shaper_pulses sp[3];
  bool xy_same_pulses;  // x and y shaped with the very same pulses
};

// A zero-filled wrapper, released with free() like any kinematics record.
stepper_kinematics* input_shaper_alloc();
int input_shaper_set_sk(stepper_kinematics* sk, stepper_kinematics* orig_sk);
void input_shaper_update_sk(stepper_kinematics* sk);
int input_shaper_set_shaper_params(stepper_kinematics* sk, char axis, int n, const double a[],
                                   const double t[]);

}  // namespace zelto::chelper
