// The simulation worker pool and the admission limits of calculations.
//
// A released worker whose child is healthy is restarted in place and kept idle, so the
// next calculation with the same configuration (its SHA-256) skips the child's start and
// its readiness wait. At most one worker is kept; one that nobody takes within 120 s is
// closed by the expiry task (ticking every 30 s). A failed worker, one whose child
// exited and one that does not come back "ready" after its restart are closed at
// release; so is one that answered a request with "not ready" (that is a failure too),
// and the next calculation starts a fresh child.
#pragma once

#include <memory>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

#include "common/clock.h"
#include "common/error.h"
#include "common/sync.h"
#include "server/core/env/environment.h"
#include "server/modules/time_calculator/module/zeltor_worker.h"

namespace varnod::modules::time_calculator {

inline constexpr auto kWorkerIdleExpiry = std::chrono::seconds(120);
inline constexpr auto kJanitorPeriod = std::chrono::seconds(30);

class ZeltorWorkerPool {
 public:
  using Starter = std::function<common::Result<std::shared_ptr<ZeltorWorker>>(const env::Environment&, CancelSignal,
                                                                              std::string_view)>;
  explicit ZeltorWorkerPool(common::Clock& clock = common::SystemClock(), Starter start = ZeltorWorker::Start)
      : clock_(clock), start_(std::move(start)) {}
  ~ZeltorWorkerPool();

  // A ready worker for `config` with the cancel watcher attached: the idle one of the
  // same configuration when its child still runs, else a new one.
  common::Result<std::shared_ptr<ZeltorWorker>> Acquire(const env::Environment& env, CancelSignal cancel,
                                                        std::string_view config);
  void Release(std::shared_ptr<ZeltorWorker> worker);

  std::shared_ptr<ZeltorWorker> Take(std::string_view config);
  bool Put(std::shared_ptr<ZeltorWorker> worker);
  // Starts the expiry task once.
  void StartJanitor();
  void CloseExpired();
  std::size_t IdleCount() const;

 private:
  common::Clock& clock_;
  Starter start_;
  mutable std::mutex mu_;
  std::vector<std::shared_ptr<ZeltorWorker>> idle_;
  bool janitor_ = false;
  common::Signal stop_;
  std::thread janitorThread_;
};

// The process's pool.
ZeltorWorkerPool& WorkerPool();

// The admission limits: 9 ordinary calculations and 1 priority (till-hit) calculation
// hold a worker at a time.
class Slots {
 public:
  explicit Slots(int capacity) : capacity_(capacity) {}
  // False when `cancel` fired before a slot was free.
  bool Take(const CancelSignal& cancel);
  void Give();
  int InUse() const;

 private:
  const int capacity_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  int used_ = 0;
};
inline constexpr int kNormalSlots = 9;
inline constexpr int kPrioritySlots = 1;
Slots& NormalSlots();
Slots& PrioritySlots();

}  // namespace varnod::modules::time_calculator
