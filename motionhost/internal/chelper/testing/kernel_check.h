// Checks a kinematic position function through the step solver against its closed
// form: one rest-to-rest segment is turned into steps, the steps are decoded, and each
// step's clock is compared with the time, found by bisection on the closed form, at
// which the position crosses that step's half-step boundary.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "motionhost/internal/chelper/itersolve.h"
#include "motionhost/internal/chelper/testing/step_decoder.h"

namespace zelto::chelper::testing {

// A rest-to-rest straight move of `dist` mm from `start` along the unit vector `dir`,
// accelerating and decelerating at `accel` without a cruise.
struct Segment {
  double t0;
  double start[3];
  double dir[3];
  double dist;
  double accel = 2000.0;
  double accel_t() const;
  double end_time() const;
  // The tool position at print time t (held before and after the move).
  void position(double t, double out[3]) const;
};

// The stepper's position as a function of the tool position.
using ClosedForm = std::function<double(double x, double y, double z)>;

struct KernelCheck {
  std::string error;               // empty when the solver and compressor succeeded
  std::vector<DecodedStep> steps;  // in step order
  int64_t want_steps = 0;          // net steps the closed form asks for
  double worst_ticks = 0;          // largest |step clock - closed-form crossing|
  double start_pos = 0, end_commanded = 0;
};

// Runs the segment through `sk` (which the check does not free) with the given step
// distance at 1 MHz and a compression error of `max_error` ticks. The position must be
// monotonic over the segment.
KernelCheck CheckKernel(stepper_kinematics* sk, const Segment& seg, const ClosedForm& f, double step_dist,
                        uint32_t max_error);

}  // namespace zelto::chelper::testing
