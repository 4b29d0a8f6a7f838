/*
 * Keeps finished calculation workers for reuse and caps how many calculations run at once. Acquire
 * takes an idle worker through Take or starts a new one; Release resets it and hands it to Put, or
 * closes it. One mutex guards the idle list, and workers are started, reset and closed without
 * holding it. Slots is a separate counter that the pool never touches, so callers pair its Take
 * and Give themselves.
 */
#include "server/modules/time_calculator/module/zeltor_worker_pool.h"

#include <algorithm>

namespace varnod::modules::time_calculator {

using namespace std::chrono_literals;

ZeltorWorkerPool::~ZeltorWorkerPool() {
  // The join has to come before the idle list is walked: the loop below takes no lock and relies
  // on the janitor being gone.
  stop_.Fire();
  if (janitorThread_.joinable()) janitorThread_.join();
  for (auto& w : idle_) w->Close();
}

std::shared_ptr<ZeltorWorker> ZeltorWorkerPool::Take(std::string_view config) {
  const ConfigHash h = HashConfig(config);
  std::lock_guard lock(mu_);
  for (auto it = idle_.rbegin(); it != idle_.rend(); ++it) {
    if ((*it)->Hash() == h) {
      std::shared_ptr<ZeltorWorker> w = *it;
      // base() of a reverse iterator points one element further on, so std::next is needed to
      // erase the element just matched.
      idle_.erase(std::next(it).base());
      return w;
    }
  }
  return nullptr;
}

bool ZeltorWorkerPool::Put(std::shared_ptr<ZeltorWorker> worker) {
  std::lock_guard lock(mu_);
  if (!idle_.empty()) return false;
  worker->idleSince = clock_.Now();
  idle_.push_back(std::move(worker));
  return true;
}

std::size_t ZeltorWorkerPool::IdleCount() const {
  std::lock_guard lock(mu_);
  return idle_.size();
}

common::Result<std::shared_ptr<ZeltorWorker>> ZeltorWorkerPool::Acquire(const env::Environment& env,
                                                                        CancelSignal cancel, std::string_view config) {
  if (std::shared_ptr<ZeltorWorker> w = Take(config)) {
    if (w->Alive()) {
      w->AttachCancel(cancel);
      return w;
    }
    w->Close();
  }
  std::shared_ptr<ZeltorWorker> w = TRY(start_(env, cancel, config));
  w->AttachCancel(std::move(cancel));
  return w;
}

void ZeltorWorkerPool::Release(std::shared_ptr<ZeltorWorker> worker) {
  if (!worker) return;
  worker->DetachCancel();
  // The order matters: only a live worker without a failure is reset, and only a reset one is
  // offered to Put. Put gets a copy of the pointer, so a refused worker can still be closed here.
  if (!worker->Alive() || worker->Failure() || !worker->Reset() || !Put(worker)) worker->Close();
}

void ZeltorWorkerPool::StartJanitor() {
  std::lock_guard lock(mu_);
  if (janitor_) return;
  janitor_ = true;
  janitorThread_ = common::StartThread("tcalc-janitor", [this] {
    while (!clock_.SleepFor(kJanitorPeriod, &stop_)) CloseExpired();
  });
}

void ZeltorWorkerPool::CloseExpired() {
  std::vector<std::shared_ptr<ZeltorWorker>> expired;
  {
    std::lock_guard lock(mu_);
    // Exactly 120 s of idling still counts as fresh. A worker put back at 10 s survives the tick
    // at 120 s (110 s idle) and goes at 150 s (140 s idle).
    const auto now = clock_.Now();
    auto keep = std::stable_partition(idle_.begin(), idle_.end(),
                                      [&](const auto& w) { return now - w->idleSince <= kWorkerIdleExpiry; });
    expired.assign(std::make_move_iterator(keep), std::make_move_iterator(idle_.end()));
    idle_.erase(keep, idle_.end());
  }
  for (auto& w : expired) w->Close();
}

ZeltorWorkerPool& WorkerPool() {
  static ZeltorWorkerPool* pool = new ZeltorWorkerPool();  // lives as long as the process
  return *pool;
}

bool Slots::Take(const CancelSignal& cancel) {
  std::unique_lock lock(mu_);
  while (used_ >= capacity_) {
    if (cancel && cancel->Fired()) return false;
    // The cancel signal has no waiters list of ours, so the wait looks at it often.
    cv_.wait_for(lock, 20ms);
  }
  // A free slot skips or ends the loop, so a cancelled caller is turned away here too. False means
  // no slot is held, and no Give may follow.
  if (cancel && cancel->Fired()) return false;
  ++used_;
  return true;
}

void Slots::Give() {
  {
    std::lock_guard lock(mu_);
    --used_;
  }
  cv_.notify_one();
}

int Slots::InUse() const {
  std::lock_guard lock(mu_);
  return used_;
}

Slots& NormalSlots() {
  static Slots* s = new Slots(kNormalSlots);
  return *s;
}
Slots& PrioritySlots() {
  static Slots* s = new Slots(kPrioritySlots);
  return *s;
}

}  // namespace varnod::modules::time_calculator
