// Counts the print's displayed minutes in the settings store ("displayed_print_time")
// while the playback runs: the start value at once, then one more every 60 s, heating,
// waiting and paused time included. The print module reads it when the print ends.
#pragma once

#include <cstdint>
#include <thread>

#include "common/clock.h"
#include "common/sync.h"
#include "server/core/storage/storage.h"

namespace varnod::modules::gcode_player::playback {

class PostPrintTimeTracker {
 public:
  PostPrintTimeTracker(storage::Storage* store, common::Clock* clock, std::int64_t start_minutes);
  // Stops the count.
  ~PostPrintTimeTracker();
  PostPrintTimeTracker(const PostPrintTimeTracker&) = delete;
  PostPrintTimeTracker& operator=(const PostPrintTimeTracker&) = delete;

 private:
  common::Signal stop_;
  std::thread task_;
};

}  // namespace varnod::modules::gcode_player::playback
