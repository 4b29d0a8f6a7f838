/*
 * Runs one segment through the step solver and compressor, decodes the resulting messages and
 * measures how far each step's clock lies from the closed-form crossing. The segment supplies both
 * the queued move and the tool positions for the closed form, so both sides describe the same
 * motion. The solver record belongs to the caller; the queues are created and freed here.
 */
#include "motionhost/internal/chelper/testing/kernel_check.h"

#include <cmath>

#include "motionhost/internal/chelper/stepcompress.h"
#include "motionhost/internal/chelper/stepmsg.h"
#include "motionhost/internal/chelper/trapq.h"

namespace zelto::chelper::testing {

namespace {
constexpr double kFreq = 1e6;
constexpr StepTags kTags{10, 11, 12};
}  // namespace

// Half the distance is covered while speeding up, so dist / 2 = accel * ta^2 / 2. With 20 mm at
// 2000 mm/s^2, ta is 0.1 s.
double Segment::accel_t() const { return std::sqrt(dist / accel); }
double Segment::end_time() const { return t0 + 2 * accel_t(); }

void Segment::position(double t, double out[3]) const {
  const double ta = accel_t();
  const double tt = std::fmin(std::fmax(t - t0, 0.0), 2 * ta);
  double d;
  if (tt <= ta) {
    d = 0.5 * accel * tt * tt;
  } else {
    // Braking starts from the peak speed accel * ta; at u = ta the sum is accel * ta^2, which is
    // dist.
    const double u = tt - ta;
    d = 0.5 * accel * ta * ta + accel * ta * u - 0.5 * accel * u * u;
  }
  for (int i = 0; i < 3; ++i) out[i] = start[i] + dir[i] * d;
}

KernelCheck CheckKernel(stepper_kinematics* sk, const Segment& seg, const ClosedForm& f, double step_dist,
                        uint32_t max_error) {
  const auto at = [&](double t) {
    double p[3];
    seg.position(t, p);
    return f(p[0], p[1], p[2]);
  };
  KernelCheck out;
  trapq* tq = trapq_alloc();
  list_head msgs;
  list_init(&msgs);
  stepcompress* sc = stepcompress_alloc(&msgs);
  stepcompress_fill(sc, 0, max_error, kTags.queue_step, kTags.set_next_step_dir);
  stepcompress_set_time(sc, 0.0, kFreq);
  itersolve_set_trapq(sk, tq, step_dist);
  // The record may have run an earlier check.
  sk->last_flush_time = 0.0;
  sk->last_move_time = 0.0;
  itersolve_set_position(sk, seg.start[0], seg.start[1], seg.start[2]);
  // Taken before generating steps, because the half-step boundaries below are counted from this
  // position.
  out.start_pos = sk->commanded_pos;
  const double ta = seg.accel_t();
  trapq_append(tq, seg.t0, ta, 0.0, ta, seg.start[0], seg.start[1], seg.start[2], seg.dir[0], seg.dir[1],
               seg.dir[2], 0.0, seg.accel * ta, seg.accel);
  trapq_check_sentinels(tq);
  if (itersolve_generate_steps(sk, sc, seg.end_time() + 1.0) != 0 || stepcompress_flush(sc, UINT64_MAX) != 0) {
    out.error = "step generation failed";
  }
  out.end_commanded = sk->commanded_pos;
  StepDecoder dec(kTags, 0);
  // The walk stops at the first decoding error and is skipped when generation failed.
  for (list_node* n = msgs.root.next; out.error.empty() && n != &msgs.root; n = n->next) {
    const queue_message* qm = message_from_node(n);
    std::vector<uint32_t> w;
    const uint8_t* p = qm->msg;
    uint32_t v;
    while (p < qm->msg + qm->len && decode_int(&p, qm->msg + qm->len, &v)) w.push_back(v);
    if (!dec.feed(w)) out.error = dec.error();
  }
  out.steps = dec.steps();
  stepcompress_free(sc);
  message_queue_free(&msgs);
  // The record outlives this call, so it must let go of the queue before that is freed.
  itersolve_set_trapq(sk, nullptr, step_dist);
  trapq_free(tq);

  const double start_steps = out.start_pos / step_dist;
  out.want_steps = std::llround(at(seg.end_time()) / step_dist - start_steps);
  const bool up = out.want_steps > 0;
  for (const auto& step : out.steps) {
    // The step to position p happens where the position passes halfway between the
    // step positions on either side of the boundary it crosses.
    const double boundary = (start_steps + (up ? step.position - 0.5 : step.position + 0.5)) * step_dist;
    double lo = seg.t0, hi = seg.end_time();
    for (int i = 0; i < 200; ++i) {
      const double mid = 0.5 * (lo + hi);
      // For a falling position the comparison flips, so lo stays on the side not yet crossed. This
      // is why the position must be monotonic.
      if ((at(mid) < boundary) == up) {
        lo = mid;
      } else {
        hi = mid;
      }
    }
    const double diff = std::fabs(static_cast<double>(step.clock) - 0.5 * (lo + hi) * kFreq);
    if (diff > out.worst_ticks) out.worst_ticks = diff;
  }
  return out;
}

}  // namespace zelto::chelper::testing
