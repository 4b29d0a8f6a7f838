/*
 * Runs each submitted task on an idle worker or a new detached thread. Submit and Loop meet in the
 * idle stack: a worker pushes itself there and sleeps on its signal, and Submit pops it, sets its
 * task and fires. The mutex covers the stack, the count and the handover.
 */
#include "server/core/webengine/worker_pool.h"

#include <algorithm>
#include <chrono>

namespace varnod::webengine {

namespace {

// Workers kept after a burst; the others end after kWorkerIdle without work.
constexpr std::size_t kIdleWorkersKept = 2;
constexpr auto kWorkerIdle = std::chrono::seconds(20);

}  // namespace

WorkerPool::WorkerPool(common::Clock& clock, std::size_t idle_kept, common::Clock::Duration idle_timeout)
    : clock_(clock), idle_kept_(idle_kept), idle_timeout_(idle_timeout) {}

WorkerPool::~WorkerPool() {
  std::unique_lock lock(mu_);
  stopping_ = true;
  for (Worker* w : idle_) w->wake->Fire();
  // The threads are detached, so this count is the only way to wait for them.
  ended_.wait(lock, [&] { return workers_ == 0; });
}

void WorkerPool::Submit(std::function<void()> task) {
  std::unique_lock lock(mu_);
  if (!idle_.empty()) {
    Worker* w = idle_.back();
    idle_.pop_back();
    w->task = std::move(task);
    w->wake->Fire();
    return;
  }
  ++workers_;
  auto* w = new Worker{std::move(task), nullptr};
  lock.unlock();
  common::StartThread("web-worker", [this, w] { Loop(w); }).detach();
}

void WorkerPool::Loop(Worker* self) {
  std::unique_lock lock(mu_, std::defer_lock);
  for (;;) {
    auto task = std::move(self->task);
    self->task = nullptr;
    task();
    task = nullptr;  // what the task holds goes before the worker waits

    lock.lock();
    if (stopping_) break;
    // A fresh signal for each idle spell, so that an earlier firing cannot end this one.
    self->wake = std::make_unique<common::Signal>();
    common::Signal* wake = self->wake.get();
    idle_.push_back(self);
    auto deadline = clock_.Now() + idle_timeout_;
    for (;;) {
      lock.unlock();
      const bool woken = clock_.SleepUntil(deadline, wake);
      lock.lock();
      // A task may have been handed over just as the time ran out.
      if (self->task || stopping_) break;
      if (!woken) {
        // With 8 idle workers and 2 kept, six end here one after another; at 2 the rest renew
        // their deadline.
        if (workers_ > idle_kept_) break;
        deadline = clock_.Now() + idle_timeout_;
      }
    }
    if (!self->task) {
      idle_.erase(std::find(idle_.begin(), idle_.end(), self));
      break;
    }
    lock.unlock();
  }
  --workers_;
  // Notified under the lock, so the destructor cannot destroy the condition variable during the
  // call.
  ended_.notify_all();
  lock.unlock();
  delete self;
}

std::size_t WorkerPool::Workers() const {
  std::lock_guard lock(mu_);
  return workers_;
}

std::size_t WorkerPool::Idle() const {
  std::lock_guard lock(mu_);
  return idle_.size();
}

WorkerPool& SharedWorkers() {
  static auto* pool = new WorkerPool(common::SystemClock(), kIdleWorkersKept, kWorkerIdle);
  return *pool;
}

}  // namespace varnod::webengine
