// The extruder stepper's kinematics record and position function. The filament
// position travels on the x coordinate of the extruder's own trapezoid queue; the y
// axis ratio of each segment says whether the segment may use pressure advance (it
// extrudes while the head moves in X or Y).
//
// With pressure advance on, the position is the average of (position + coefficient x
// velocity) over [t - hst, t + hst], weighted by a triangle that peaks at t, so the
// velocity steps of the planned trapezoids never become position jumps. The integrals
// are closed-form; nothing is allocated in the position function.
//
// Threads: the list and the smoothing window change only on the reactor thread, after a
// flush of step generation or from a look-ahead callback; the position function reads
// them on the stepper's emitter thread during a pass, which the reactor waits for.
#pragma once

#include <cstdint>

#include "motionhost/internal/chelper/handles.h"
#include "motionhost/internal/chelper/itersolve.h"
#include "motionhost/internal/chelper/list.h"
#include "motionhost/internal/chelper/trapq.h"

namespace zelto::extruder {

// One coefficient and the print time from which it applies.
struct pa_params {
  double pressure_advance;
  double active_print_time;
  chelper::list_node node;
};

// A segment's integrand, position + coefficient x velocity = b + v t + h t^2 in the
// segment's own time with positions taken relative to some base, as the coefficients
// of its integral and of the integral of t times it.
struct pa_poly {
  double b, half_b;
  double half_v, third_h;
  double third_v, quarter_h;
};

// What the position function keeps of the segments around the one the solver is in.
// The solver asks for the position a few times per step, at times inside one segment;
// every neighbouring segment the smoothing window covers whole adds a term that is
// linear in the window's edge, so the sums of those terms' parts are kept, neighbour by
// neighbour outward from the segment, and each answer takes the sums up to the
// neighbour where the window ends. Valid for one segment while its queue and the
// coefficients stay as they are.
inline constexpr int kPaNeighbours = 64;
struct pa_side {
  int count;       // neighbours seen so far
  int summed;      // of those, with their integrals in the sums
  int last;        // where the window ended at the last answer
  const chelper::move* seg[kPaNeighbours];
  double move_t[kPaNeighbours];
  pa_poly poly[kPaNeighbours];  // positions relative to the segment's start
  double reach[kPaNeighbours];  // time from the segment's edge to the neighbour's far end
  double sum_i[kPaNeighbours];  // sums over neighbours 0..k of i, w and (near end) * i
  double sum_w[kPaNeighbours];
  double sum_ti[kPaNeighbours];
};
struct pa_neighbours {
  const chelper::move* m;
  std::uint64_t trapq_generation;
  std::uint64_t pa_generation;
  pa_poly own;  // the segment's own integrand
  pa_side prev;
  pa_side next;
};

struct extruder_stepper {
  chelper::stepper_kinematics sk;
  // Oldest first; never empty.
  chelper::list_head pa_list;
  // Half the smoothing time; 0 turns pressure advance and smoothing off.
  double half_smooth_time;
  // 1 / half_smooth_time^2 of the last non-zero half_smooth_time.
  double inv_half_smooth_time2;
  // Counts the changes of pa_list and half_smooth_time.
  std::uint64_t pa_generation;
  // Touched only where this stepper's positions are computed, one pass at a time.
  pa_neighbours neighbours;
};

// A zeroed record with the one list entry {0, 0}; null when memory runs out.
extruder_stepper* extruder_stepper_alloc();
// Releases every list entry and the record; null is accepted.
void extruder_stepper_free(extruder_stepper* es);
void extruder_set_pressure_advance(extruder_stepper* es, double print_time, double pressure_advance,
                                   double smooth_time);
double extruder_calc_position(chelper::stepper_kinematics* sk, chelper::move* m, double move_time);

// The number of coefficients the record keeps (for tests of the pruning).
int extruder_pa_list_length(const extruder_stepper* es);

// The record as a handle of the step-generation layer. Release it with
// ExtruderStepperFree, never with the handle's plain Free (that would leak the list).
chelper::StepperKinematics ExtruderStepperAlloc();
void ExtruderStepperFree(chelper::StepperKinematics& sk);
void ExtruderSetPressureAdvance(chelper::StepperKinematics sk, double print_time, double pressure_advance,
                                double smooth_time);

}  // namespace zelto::extruder
