/*
 * Runs one read callback on a worker thread so that a caller can give up waiting without
 * cancelling the read. Attempt queues a slot and waits on its signal; Work takes the slot, stores
 * the result in it, then fires. A slot that timed out stays in in_flight_, so a later Attempt
 * waits on it instead of queueing another.
 */
#include "server/modules/mechanic_watchdog/module/timed_reader.h"

#include "common/format.h"

namespace varnod::modules::mechanic_watchdog {

TimedReader::TimedReader(common::Clock& clock, Read read) : clock_(clock), read_(std::move(read)) {
  worker_ = common::StartThread("mechanic-read", [this] { Work(); });
}

TimedReader::~TimedReader() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  worker_.join();
}

void TimedReader::Work() {
  std::unique_lock lock(mu_);
  for (;;) {
    cv_.wait(lock, [&] { return stopping_ || queued_ != nullptr; });
    if (stopping_) return;
    std::shared_ptr<Slot> slot = std::move(queued_);
    // The lock is dropped while the read runs; otherwise a hung read would block Attempt before
    // its timeout could start.
    lock.unlock();
    auto result = read_();
    lock.lock();
    slot->result = std::move(result);
    slot->done.Fire();
  }
}

common::Result<common::Json> TimedReader::Attempt(std::chrono::nanoseconds timeout) {
  std::shared_ptr<Slot> slot;
  {
    std::lock_guard lock(mu_);
    if (!in_flight_) {
      in_flight_ = std::make_shared<Slot>();
      queued_ = in_flight_;
      cv_.notify_all();
    }
    slot = in_flight_;
  }
  if (!clock_.SleepFor(timeout, &slot->done)) {
    return common::Fail(common::Errorf(kReadTimedOut, "no answer from the motion-host state module within %d ms",
                                       std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count()));
  }
  std::lock_guard lock(mu_);
  in_flight_.reset();
  return std::move(*slot->result);
}

}  // namespace varnod::modules::mechanic_watchdog
