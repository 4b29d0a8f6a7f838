// One read of the motion host's state at a time, each waited for only so long: a read
// that has not answered when its time is up counts as failed, and the next attempt
// waits on the same read rather than piling up new ones behind a hung peer.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "common/clock.h"
#include "common/error.h"
#include "common/json.h"
#include "common/sync.h"

namespace varnod::modules::mechanic_watchdog {

inline constexpr common::ErrorKind kReadTimedOut{"mechanic-wd read timeout"};

class TimedReader {
 public:
  using Read = std::function<common::Result<common::Json>()>;

  TimedReader(common::Clock& clock, Read read);
  // Waits for a read in progress to end.
  ~TimedReader();
  TimedReader(const TimedReader&) = delete;
  TimedReader& operator=(const TimedReader&) = delete;

  // The result of the read in progress, or of a new one, when it comes within `timeout`.
  common::Result<common::Json> Attempt(std::chrono::nanoseconds timeout);

 private:
  struct Slot {
    common::Signal done;
    std::optional<common::Result<common::Json>> result;  // set before `done` fires
  };
  void Work();

  common::Clock& clock_;
  Read read_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::shared_ptr<Slot> queued_;     // waiting for the worker
  std::shared_ptr<Slot> in_flight_;  // the read the next attempt waits on
  bool stopping_ = false;
  std::thread worker_;
};

}  // namespace varnod::modules::mechanic_watchdog
