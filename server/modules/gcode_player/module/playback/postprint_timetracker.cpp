/*
 * Writes the start count on the caller's thread, then a background thread writes each later minute
 * until the destructor signals and joins it.
 */
#include "server/modules/gcode_player/module/playback/postprint_timetracker.h"

#include "common/format.h"
#include "common/sync.h"
#include "server/core/modframe/log.h"

namespace varnod::modules::gcode_player::playback {

namespace {

// A failed write is only logged; the count goes on, so the next minute's write carries the full
// total.
void Store(storage::Storage* store, std::int64_t minutes) {
  if (store == nullptr) return;
  if (auto st = store->SetCurrentPrintTimeMin(minutes); !st) {
    modframe::LogLine(common::Sprintf("[PLBK] cannot store the print time: %v", st.error()));
  }
}

}  // namespace

// The thread keeps both raw pointers, so store and clock must outlive this object.
PostPrintTimeTracker::PostPrintTimeTracker(storage::Storage* store, common::Clock* clock, std::int64_t start_minutes) {
  Store(store, start_minutes);
  // Each minute counts from the last deadline, so a slow store write does not drift
  // the count.
  task_ = common::StartThread("print-time", [this, store, clock, start_minutes, next = clock->Now()]() mutable {
    std::int64_t minutes = start_minutes;
    for (;;) {
      next += std::chrono::minutes(1);
      if (clock->SleepUntil(next, &stop_)) return;
      // With a start of 5, the first deadline stores 6.
      Store(store, ++minutes);
    }
  });
}

PostPrintTimeTracker::~PostPrintTimeTracker() {
  // Fire before joining: the loop has no other exit, and the thread uses stop_ until it ends.
  stop_.Fire();
  if (task_.joinable()) task_.join();
}

}  // namespace varnod::modules::gcode_player::playback
