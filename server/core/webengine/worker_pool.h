// The pool of threads on which handlers that may block run (calls to other modules or
// to the motion host, long streams, WebSocket sessions).
//
// Every task gets a worker of its own at once: an idle one when there is one, else a
// new thread. A fixed pool would deadlock as soon as as many handlers wait on each
// other (a module calling a module of the same process) as there are threads.
//
// Work goes to the worker that became idle last. The others are left alone, so under a
// steady trickle of requests only one or two workers stay busy and the rest reach their
// idle time-out and end, until `idle_kept` remain. Handing work round the idle workers
// in turn would keep every worker of a burst alive for good.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "common/clock.h"
#include "common/sync.h"

namespace varnod::webengine {

class WorkerPool {
 public:
  WorkerPool(common::Clock& clock, std::size_t idle_kept, common::Clock::Duration idle_timeout);
  // Waits for running tasks to finish and ends every worker.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  void Submit(std::function<void()> task);

  // Threads alive, busy or idle.
  std::size_t Workers() const;
  std::size_t Idle() const;

 private:
  struct Worker {
    std::function<void()> task;
    std::unique_ptr<common::Signal> wake;  // fired when `task` is set or the pool ends
  };
  void Loop(Worker* self);

  common::Clock& clock_;
  const std::size_t idle_kept_;
  const common::Clock::Duration idle_timeout_;
  mutable std::mutex mu_;
  std::condition_variable ended_;
  std::vector<Worker*> idle_;  // a stack: the most recently idle worker is last
  std::size_t workers_ = 0;
  bool stopping_ = false;
};

// The pool that every engine of the process shares.
WorkerPool& SharedWorkers();

}  // namespace varnod::webengine
