// Test oracle for step generation: decodes the step commands of one stepper back into
// step clocks and positions, computes the exact step times of a piecewise-quadratic
// stepper position independently of the solver, and checks the one against the other.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zelto::chelper::testing {

struct StepTags {
  uint32_t queue_step;
  uint32_t set_next_step_dir;
  uint32_t reset_step_clock;
};

struct DecodedStep {
  uint64_t clock;
  int dir;           // 1 positive, 0 negative
  int64_t position;  // after the step
};

// Replays commands as the microcontroller executes them.
class StepDecoder {
 public:
  StepDecoder(StepTags tags, uint32_t oid) : tags_(tags), oid_(oid) {}

  // Feeds the values of one message. Messages of other objects are ignored; returns
  // false (see error()) for a malformed command of this object.
  bool feed(const std::vector<uint32_t>& words);

  const std::vector<DecodedStep>& steps() const { return steps_; }
  int64_t position() const { return position_; }
  uint64_t clock() const { return clock_; }
  int commands() const { return commands_; }
  const std::string& error() const { return error_; }

 private:
  StepTags tags_;
  uint32_t oid_;
  uint64_t clock_ = 0;
  int dir_ = -1;
  int64_t position_ = 0;
  int commands_ = 0;
  std::vector<DecodedStep> steps_;
  std::string error_;
};

// A stepper position as a function of print time: on [t0, t1),
// p(t) = c0 + c1 (t - t0) + c2 (t - t0)^2. Pieces are contiguous; before the first and
// after the last the position holds still.
struct Piece {
  double t0, t1;
  double c0, c1, c2;
};
using Pieces = std::vector<Piece>;

double eval(const Pieces& f, double t);

// sum_i weight_i * f_i(t + shift_i): the position of a linear kinematics over several
// axes, or of an input-shaped axis (one term per pulse).
struct Term {
  const Pieces* f;
  double weight;
  double shift;
};
Pieces combine(const std::vector<Term>& terms);

struct ExpectedStep {
  double time;
  int dir;
  double speed;      // |dp/dt| at the crossing
  bool optional;     // part of a reversal pair that may or may not be emitted
  int64_t position;  // step position after the step, relative to the start
};

struct OracleParams {
  double start_pos;   // commanded position when generation starts
  double step_dist;
  double mcu_freq;
  double time_offset;  // print time of clock 0
  uint32_t max_error;  // ticks
  double from, to;     // time span in which steps are expected
  std::vector<double> flush_times;  // pending steps before these are committed
  // A reversal pair reaching less than this fraction of a step past its boundary may
  // be missed by the solver.
  double shallow_fraction = 0.02;
};

// The steps the compressor should emit: every crossing of a half-step boundary
// start_pos + (k + 1/2) step_dist in [from, to), less the reversal pairs that the
// compressor cancels (a step followed within 750 us by a step back). Pairs that the
// solver may already have committed, and shallow reversals that its samples may miss,
// are marked optional.
std::vector<ExpectedStep> expected_steps(const Pieces& f, const OracleParams& p);

// Matches decoded steps against the expected ones in order: same direction, same
// position after the step, never late and never earlier than max_error (with a
// tolerance for the solver's convergence limit); only optional steps may be absent.
// Returns an empty text on success, else the first fault; net_steps receives the final
// decoded position.
std::string check_steps(const std::vector<ExpectedStep>& expected, const std::vector<DecodedStep>& got,
                        const OracleParams& p, int64_t* net_steps);

}  // namespace zelto::chelper::testing
