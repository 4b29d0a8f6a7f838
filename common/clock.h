// One clock interface for monotonic time, wall time and sleeping, so that tests can
// replace time: an hour-long procedure or a daily log rollover runs in milliseconds
// against a FakeClock.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>

#include "common/sync.h"

namespace common {

class Clock {
 public:
  using Duration = std::chrono::nanoseconds;
  using TimePoint = std::chrono::steady_clock::time_point;
  using WallTime = std::chrono::system_clock::time_point;

  virtual ~Clock() = default;
  virtual TimePoint Now() const = 0;
  virtual WallTime WallNow() const = 0;
  // Blocks until `deadline` on this clock, or until `cancel` fires. True when `cancel`
  // fired first.
  virtual bool SleepUntil(TimePoint deadline, const Signal* cancel = nullptr) = 0;

  bool SleepFor(Duration d, const Signal* cancel = nullptr) {
    return SleepUntil(Now() + d, cancel);
  }
};

// The process's real clock.
Clock& SystemClock();

// A clock that moves only when told. In manual mode sleepers wait until Advance()
// carries the time past their deadline; in auto-advance mode a sleep moves the time to
// its deadline at once, so code that sleeps runs as fast as it can.
class FakeClock final : public Clock {
 public:
  explicit FakeClock(WallTime wall_start = WallTime(std::chrono::hours(24 * 365 * 50)),
                     bool auto_advance = false)
      : wall_start_(wall_start), auto_advance_(auto_advance) {}

  TimePoint Now() const override;
  WallTime WallNow() const override;
  bool SleepUntil(TimePoint deadline, const Signal* cancel = nullptr) override;

  void Advance(Duration d);
  void SetWall(WallTime wall);
  // The number of threads blocked in SleepUntil whose deadline the time has not reached
  // yet, for tests that step time in lockstep. A sleeper whose deadline has come is no
  // longer counted, though it may not have run yet: a ticker that advanced while any
  // sleeper was counted carried the time on past a deadline it had just reached, and the
  // woken thread's next sleep then ended later than the test allowed for.
  int Sleepers() const;
  // The number of sleeps begun so far: a test that advances the time waits for it to grow
  // to know that a sleeper has woken and gone round its loop.
  long SleepsBegun() const;

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  Duration elapsed_{0};
  WallTime wall_start_;
  bool auto_advance_;
  // The deadline of every thread in SleepUntil.
  std::multiset<Duration> deadlines_;
  long sleeps_begun_ = 0;
};

}  // namespace common
