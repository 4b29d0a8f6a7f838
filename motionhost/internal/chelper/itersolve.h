// Per-stepper kinematics records and the iterative step solver. A stepper's position
// function maps a time within a trapezoid segment to the stepper's position; the solver
// finds, by root finding, the times at which that position crosses each half-step
// boundary and hands them to the stepper's step compressor.
#pragma once

#include <cstdint>

#include "motionhost/internal/chelper/trapq.h"

namespace zelto::chelper {

struct stepcompress;
struct stepper_kinematics;

// Position function of a kinematic model. It must be a pure function of the record and
// its arguments: the solver calls it many times per step, at times in any order inside
// the segment. The segment may be a stationary temporary that lies in no queue. It may
// read neighbouring segments through the list links (the sentinels make that safe).
using sk_calc_callback = double (*)(stepper_kinematics* sk, move* m, double move_time);
// Fix-up run after commanded_pos has been rewritten (for example to normalise an angle).
using sk_post_callback = void (*)(stepper_kinematics* sk);
// The steps of one segment between two print times, as itersolve_gen_steps_range.
using sk_range_callback = int (*)(stepper_kinematics* sk, stepcompress* sc, move* m, double abs_start,
                                  double abs_end);

inline constexpr int AF_X = 1 << 0;
inline constexpr int AF_Y = 1 << 1;
inline constexpr int AF_Z = 1 << 2;

// One per stepper. Kinematic models extend it by placing it first in a record of their
// own, so a pointer to the model record is also a pointer to this one. Allocators
// return zero-filled records with calc_position_cb and active_flags set (and post_cb and
// the activity windows where the model needs them); records are released with free()
// unless the model has a release operation of its own.
struct stepper_kinematics {
  double step_dist;
  double commanded_pos;
  stepcompress* sc;
  double last_flush_time;
  double last_move_time;
  trapq* tq;
  int32_t active_flags;
  double gen_steps_pre_active;
  double gen_steps_post_active;
  sk_calc_callback calc_position_cb;
  sk_post_callback post_cb;
  // A solver made for one position function (range_cb_for), used while that is the
  // record's: the function then inlines into the search. Null: the general solver.
  sk_range_callback range_cb;
  sk_calc_callback range_cb_for;
};

// Error code of every failure of step generation (it comes from the compressor).
inline constexpr int kStepcompressError = -989898989;

// A zeroed record of a model whose only state is its position function and active
// axes; null when memory runs out. Released with free(), like every record.
stepper_kinematics* stepper_kinematics_alloc(sk_calc_callback cb, int32_t active_flags);

int itersolve_generate_steps(stepper_kinematics* sk, stepcompress* sc, double flush_time);
int itersolve_gen_steps_range(stepper_kinematics* sk, stepcompress* sc, move* m, double abs_start,
                              double abs_end);
double itersolve_check_active(stepper_kinematics* sk, double flush_time);
int32_t itersolve_is_active_axis(stepper_kinematics* sk, char axis);
void itersolve_set_trapq(stepper_kinematics* sk, trapq* tq, double step_dist);
trapq* itersolve_get_trapq(stepper_kinematics* sk);
double itersolve_calc_position_from_coord(stepper_kinematics* sk, double x, double y, double z);
void itersolve_set_position(stepper_kinematics* sk, double x, double y, double z);
double itersolve_get_commanded_pos(stepper_kinematics* sk);
double itersolve_calc_position_at(stepper_kinematics* sk, double print_time);
void itersolve_update_position(stepper_kinematics* sk, double print_time);
double itersolve_get_gen_steps_pre_active(stepper_kinematics* sk);
double itersolve_get_gen_steps_post_active(stepper_kinematics* sk);

// Generates the steps of every queued segment overlapping [start, end) into a private
// compressor, then commits and flushes it completely.
int stepcompress_generate(stepcompress* sc, stepper_kinematics* sk, double start, double end);

}  // namespace zelto::chelper
