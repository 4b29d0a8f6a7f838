/*
 * Implements a clock that passes straight through to the standard library and one whose time is a
 * single elapsed duration guarded by a mutex. The fake clock's monotonic time is that duration
 * counted from the epoch, and its wall time is an offset plus the same duration, so advancing
 * moves both together. A manual sleeper registers its deadline and waits until the elapsed time
 * reaches it or its signal is seen to have fired.
 */
#include "common/clock.h"

#include <iterator>
#include <thread>

namespace common {
namespace {

class RealClock final : public Clock {
 public:
  TimePoint Now() const override { return std::chrono::steady_clock::now(); }
  WallTime WallNow() const override { return std::chrono::system_clock::now(); }
  bool SleepUntil(TimePoint deadline, const Signal* cancel) override {
    if (cancel != nullptr) return cancel->WaitUntil(deadline);
    std::this_thread::sleep_until(deadline);
    return false;
  }
};

}  // namespace

Clock& SystemClock() {
  // Never destroyed: detached threads (idle web workers, pollers) may still read the
  // time while the program's statics are being torn down at exit.
  static auto* clock = new RealClock();
  return *clock;
}

Clock::TimePoint FakeClock::Now() const {
  std::lock_guard lock(mu_);
  return TimePoint(elapsed_);
}

Clock::WallTime FakeClock::WallNow() const {
  std::lock_guard lock(mu_);
  return wall_start_ + std::chrono::duration_cast<std::chrono::system_clock::duration>(elapsed_);
}

bool FakeClock::SleepUntil(TimePoint deadline, const Signal* cancel) {
  std::unique_lock lock(mu_);
  const Duration target = deadline.time_since_epoch();
  if (auto_advance_) {
    // A signal that has already fired wins here, so a cancelled sleep does not move the time.
    if (cancel != nullptr && cancel->Fired()) return true;
    if (target > elapsed_) {
      elapsed_ = target;
      cv_.notify_all();
    }
    return false;
  }
  // Sleepers may share a deadline, so each keeps the iterator of its own entry and later erases
  // just that one.
  const auto mine = deadlines_.insert(target);
  ++sleeps_begun_;
  cv_.notify_all();
  bool cancelled = false;
  // The time is tested before the signal: a deadline already reached returns false even if the
  // signal has fired.
  while (elapsed_ < target) {
    if (cancel != nullptr && cancel->Fired()) {
      cancelled = true;
      break;
    }
    // A cancel signal cannot wake this wait, so look at it now and then.
    cv_.wait_for(lock, std::chrono::milliseconds(1));
  }
  deadlines_.erase(mine);
  return cancelled;
}

void FakeClock::Advance(Duration d) {
  std::lock_guard lock(mu_);
  elapsed_ += d;
  cv_.notify_all();
}

void FakeClock::SetWall(WallTime wall) {
  std::lock_guard lock(mu_);
  // Stores what WallNow must add to: setting 12:00 after 2 h elapsed stores 10:00, and WallNow
  // adds the 2 h back.
  wall_start_ = wall - std::chrono::duration_cast<std::chrono::system_clock::duration>(elapsed_);
}

int FakeClock::Sleepers() const {
  std::lock_guard lock(mu_);
  // With 5 elapsed and deadlines 3, 5 and 8, the upper bound of 5 is 8, so the count is 1.
  return static_cast<int>(std::distance(deadlines_.upper_bound(elapsed_), deadlines_.end()));
}

long FakeClock::SleepsBegun() const {
  std::lock_guard lock(mu_);
  return sleeps_begun_;
}

}  // namespace common
