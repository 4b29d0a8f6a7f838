// The look-ahead queue: moves wait here until enough later motion is known to plan
// their speeds. A lazy flush releases only the moves whose speeds can no longer change
// when more moves arrive; a full flush releases everything, planned to a stop at the
// end of the last move.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "motionhost/internal/toolhead/move.h"

namespace zelto::toolhead {

// Minimum move time collected between two lazy flushes.
inline constexpr double kDefaultJunctionFlush = 0.15;

// The queued moves live in one vector that is reused from flush to flush (released moves
// leave a gap at its front, closed once it is half the vector), so a printer in steady
// motion queues and releases moves without allocating.
class LookAheadQueue {
 public:
  LookAheadQueue() = default;

  // Empties the queue; JunctionFlush back to its default.
  void Reset();
  void SetFlushTime(double flush_time) { junction_flush_ = flush_time; }
  bool IsEmpty() const { return head_ == End(); }
  // The newest queued move, or null. Valid until the next AddMove, Flush or Reset.
  Move* GetLast() { return IsEmpty() ? nullptr : &moves_[End() - 1]; }
  // Appends the move; true when a lazy flush is due.
  bool AddMove(Move&& move);
  // A fresh move at the end of the storage, to be built where it is to stay and then
  // either added (AddBuilt, which returns what AddMove returns) or dropped. Until then
  // the queue is what it was.
  Move& BuildNext();
  bool AddBuilt();
  void DropBuilt();
  // The flushed moves in queue order, each with its trapezoid set, replace the contents
  // of `out` (whose storage is reused); none when nothing is released. The unflushed
  // tail stays queued.
  void Flush(bool lazy, std::vector<Move>& out);
  std::vector<Move> Flush(bool lazy) {
    std::vector<Move> out;
    Flush(lazy, out);
    return out;
  }
  // What the print-time calculator needs of the moves a flush releases: their
  // durations and timing callbacks, taken without copying the moves.
  struct ReleasedTime {
    double move_time;
    std::vector<Move::TimingCallback> callbacks;
  };
  void FlushTimes(bool lazy, std::vector<ReleasedTime>& out);

  // When the queued moves would end, starting at start_time, if they were all flushed
  // now; the queue is left as it is. Bit for bit what adding the move times of a full
  // flush to start_time gives.
  double FullFlushEnd(double start_time) const;

  std::span<const Move> Queue() const { return {moves_.data() + head_, End() - head_}; }
  std::size_t Size() const { return End() - head_; }
  double JunctionFlush() const { return junction_flush_; }

 private:
  struct JunctionInfo {
    double startV2;
    double cruiseV2;
    bool hasCruise;
    double nextStartV2;
  };

  // Plans the queue; the number of moves at its front that are released (their
  // trapezoids set).
  std::size_t Plan(bool lazy);
  // The planning of the queue: calls fix(i, start_v2, cruise_v2, end_v2) for each
  // released move i in order and returns how many there are.
  template <typename Fix>
  std::size_t PlanWith(bool lazy, std::vector<JunctionInfo>& junctions, Fix fix) const;
  // Takes the first `count` moves off the queue.
  void Release(std::size_t count);

  // The end of the queue in moves_: the move being built is not part of it.
  std::size_t End() const { return moves_.size() - (building_ ? 1 : 0); }

  // The queue is moves_[head_, End()).
  std::vector<Move> moves_;
  std::size_t head_ = 0;
  bool building_ = false;
  double junction_flush_ = kDefaultJunctionFlush;
  // Working records of a flush, kept between flushes to avoid reallocating (the second
  // for FullFlushDuration, which leaves the first alone).
  std::vector<JunctionInfo> junctions_;
  mutable std::vector<JunctionInfo> projection_junctions_;
};

inline LookAheadQueue NewLookAheadQueue() { return LookAheadQueue(); }

}  // namespace zelto::toolhead
