// The look-ahead queue: moves wait here until enough later motion is known to plan
// their speeds. A lazy flush releases only the moves whose speeds can no longer change
// when more moves arrive; a full flush releases everything, planned to a stop at the
// end of the last move.
#pragma once

#include <cstddef>
#include <deque>
#include <vector>

#include "motionhost/internal/toolhead/move.h"

namespace zelto::toolhead {

// Minimum move time collected between two lazy flushes.
inline constexpr double kDefaultJunctionFlush = 0.15;

class LookAheadQueue {
 public:
  LookAheadQueue() = default;

  // Empties the queue; JunctionFlush back to its default.
  void Reset();
  void SetFlushTime(double flush_time) { junction_flush_ = flush_time; }
  bool IsEmpty() const { return queue_.empty(); }
  // The newest queued move, or null. Valid until the next Flush or Reset.
  Move* GetLast() { return queue_.empty() ? nullptr : &queue_.back(); }
  // Appends the move; true when a lazy flush is due.
  bool AddMove(Move move);
  // The flushed moves in queue order, each with its trapezoid set; empty when nothing
  // is released. The unflushed tail stays queued.
  std::vector<Move> Flush(bool lazy);

  const std::deque<Move>& Queue() const { return queue_; }
  std::size_t Size() const { return queue_.size(); }
  double JunctionFlush() const { return junction_flush_; }

 private:
  struct JunctionInfo {
    double startV2;
    double cruiseV2;
    bool hasCruise;
    double nextStartV2;
  };

  std::deque<Move> queue_;
  double junction_flush_ = kDefaultJunctionFlush;
  // Working records of a flush, kept between flushes to avoid reallocating.
  std::vector<JunctionInfo> junctions_;
};

inline LookAheadQueue NewLookAheadQueue() { return LookAheadQueue(); }

}  // namespace zelto::toolhead
