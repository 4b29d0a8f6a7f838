/*
 * Plans one straight move from rest to rest and turns it into a list of step segments for a single
 * stepper, plus one direction pin level. The trapezoid speed profile feeds a private motion queue,
 * a kinematics solver reads that queue, and a step compressor collects the result. The duration
 * helper uses the same profile, so both agree on timing for valid input.
 */
#include "motionhost/internal/extras/deferred_probe/moves.h"

#include <algorithm>
#include <cmath>

#include "common/format.h"
#include "motionhost/internal/chelper/handles.h"
#include "motionhost/internal/mcu/mcu.h"

namespace zelto::deferred_probe {

namespace {

struct Profile {
  double cruise_v, accel_d, accel_t, cruise_t;
};

// Inputs must be positive, since both speed and accel end up as divisors. If the two ramps don't
// fit, the peak speed is lowered until they meet: dist 2.5, speed 100, accel 1000 needs 5 per
// ramp, so cruise_v becomes 50, accel_d 1.25, accel_t 0.05 and cruise_t 0.
Profile MoveProfile(double dist, double speed, double accel) {
  double cruise_v = speed;
  double accel_d = cruise_v * cruise_v / (2 * accel);
  if (2 * accel_d > dist) {
    cruise_v = std::sqrt(accel * dist);
    accel_d = cruise_v * cruise_v / (2 * accel);
  }
  const double accel_t = cruise_v / accel;
  const double cruise_t = (dist - 2 * accel_d) / cruise_v;
  return Profile{cruise_v, accel_d, accel_t, cruise_t};
}

// Frees the private solver objects on every way out.
struct Scratch {
  chelper::StepperKinematics sk;
  chelper::Trapq tq;
  chelper::StepCompress sc;
  // The solver is detached from the queue before either is freed, so it never holds a pointer to a
  // released queue.
  ~Scratch() {
    sc.FreeDeferred();
    if (sk) {
      chelper::ItersolveSetTrapq(sk, chelper::Trapq{}, 0);
      sk.Free();
    }
    chelper::TrapqFree(tq);
  }
};

common::Error Fail(std::string_view format, const auto&... args) { return common::Errorf(kError, format, args...); }

}  // namespace

double MoveDuration(double dist, double speed, double accel) {
  if (dist <= 0 || speed <= 0 || accel <= 0) return 0;
  const Profile p = MoveProfile(dist, speed, accel);
  // In the lowered-peak case rounding can leave cruise_t a hair below zero, hence the clamp.
  return std::max(0.0, p.cruise_t) + 2 * p.accel_t;
}

common::Result<DeferredMoves> GenerateDeferredMoves(const stepper::MCUStepper& st, const std::array<double, 3>& start,
                                                    const std::array<double, 3>& end, double speed, double accel) {
  Scratch s;
  const stepper::ItersolveAlloc& alloc = st.GetItersolveAlloc();
  if (alloc) s.sk = alloc();
  if (!s.sk) return common::Fail(Fail("stepper %s does not have itersolve kinematics", st.GetName()));
  s.tq = chelper::TrapqAlloc();
  chelper::ItersolveSetTrapq(s.sk, s.tq, st.GetStepDist());
  chelper::ItersolveSetPosition(s.sk, start[0], start[1], start[2]);
  const double dx = end[0] - start[0], dy = end[1] - start[1], dz = end[2] - start[2];
  const double dist = std::sqrt(dx * dx + dy * dy + dz * dz);
  // No travel is a success with an empty result, and leaving here also keeps dist nonzero for the
  // divisions below.
  if (dist <= 0) return DeferredMoves{};
  if (speed <= 0 || accel <= 0) return common::Fail(Fail("invalid speed/accel for deferred move"));
  const Profile p = MoveProfile(dist, speed, accel);
  chelper::TrapqAppend(s.tq, 0, p.accel_t, p.cruise_t, p.accel_t, start[0], start[1], start[2], dx / dist, dy / dist,
                       dz / dist, 0, p.cruise_v, accel);
  s.sc = chelper::StepCompressAllocDeferred();
  mcu::MCU* m = st.GetMcu();
  s.sc.Fill(0, static_cast<std::uint32_t>(m->SecondsToClock(0.000025)), 0, 0);
  s.sc.SetTime(0, static_cast<double>(m->SecondsToClock(1.0)));
  const double total = p.accel_t + p.cruise_t + p.accel_t;
  if (int ret = s.sc.Generate(s.sk, 0, total); ret != 0) {
    return common::Fail(Fail("error %d generating deferred moves for stepper %s", ret, st.GetName()));
  }
  // Asking for more than MaxDeferredMoves lets an overlong move reach the size check below instead
  // of being cut to fit.
  const auto history = s.sc.ExtractOld(2 * MaxDeferredMoves, 0, ~std::uint64_t{0});
  DeferredMoves out;
  std::optional<int> direction;
  bool mixed = false;
  // The history lists the newest segment first; the microcontroller takes them in time
  // order, so the list is turned round.
  for (auto it = history.rbegin(); it != history.rend(); ++it) {
    // The sign of StepCount carries the direction; Move stores only its magnitude.
    if (it->StepCount == 0) continue;
    const int dir = it->StepCount > 0 ? 1 : 0;
    if (direction && *direction != dir) mixed = true;
    direction = dir;
    out.Moves.push_back(Move{static_cast<std::uint32_t>(it->Interval),
                             static_cast<std::uint32_t>(std::abs(it->StepCount)), static_cast<std::int32_t>(it->Add)});
  }
  // Without steps direction is still unset, so this return protects the dereference at the end.
  if (out.Moves.empty()) return DeferredMoves{};
  // A single DirPin covers the whole list, so a reversal can't be expressed.
  if (mixed) return common::Fail(Fail("deferred move for stepper %s changes direction", st.GetName()));
  if (static_cast<int>(out.Moves.size()) > MaxDeferredMoves) {
    return common::Fail(Fail("deferred move for stepper %s requires %d moves (max %d)", st.GetName(), out.Moves.size(),
                             MaxDeferredMoves));
  }
  out.DirPin = st.GetDirInverted().first ? 1 - *direction : *direction;
  return out;
}

}  // namespace zelto::deferred_probe
