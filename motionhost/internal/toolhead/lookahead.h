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

class LookAheadQueue;

// The moves a flush released, in queue order, each with its trapezoid set, where the
// queue keeps them: nothing is copied. They stay valid while this lives, whatever the
// queue does meanwhile (a timing callback may queue and flush moves of its own).
class ReleasedMoves {
 public:
  ReleasedMoves(ReleasedMoves&& other) noexcept : queue_(other.queue_), moves_(other.moves_) {
    other.queue_ = nullptr;
  }
  ReleasedMoves(const ReleasedMoves&) = delete;
  ReleasedMoves& operator=(const ReleasedMoves&) = delete;
  ReleasedMoves& operator=(ReleasedMoves&&) = delete;
  ~ReleasedMoves();

  bool empty() const { return moves_.empty(); }
  std::size_t size() const { return moves_.size(); }
  Move* begin() const { return moves_.data(); }
  Move* end() const { return moves_.data() + moves_.size(); }
  Move& operator[](std::size_t i) const { return moves_[i]; }

 private:
  friend class LookAheadQueue;
  ReleasedMoves(LookAheadQueue* queue, std::span<Move> moves);
  LookAheadQueue* queue_;
  std::span<Move> moves_;
};

// The queued moves live in one vector that is reused from flush to flush (released moves
// leave a gap at its front, closed once it is half the vector), so a printer in steady
// motion queues and releases moves without allocating. What the planning passes read of
// each queued move is also kept in a flat array beside it, so that a flush walks a few
// numbers per move rather than the moves themselves.
class LookAheadQueue {
 public:
  LookAheadQueue() = default;
  // A copy holds the same queue and lends nothing out.
  LookAheadQueue(const LookAheadQueue& other)
      : moves_(other.moves_), plan_(other.plan_), head_(other.head_), building_(other.building_),
        junction_flush_(other.junction_flush_) {}
  LookAheadQueue& operator=(const LookAheadQueue&) = delete;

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
  // the queue is what it was. The planner's numbers of the move (its limits and
  // junction) are read when it is added and must not change afterwards.
  Move& BuildNext();
  bool AddBuilt();
  void DropBuilt();
  // Plans the queue and releases the moves whose trapezoids are final (none when
  // nothing is released); the unflushed tail stays queued.
  ReleasedMoves FlushInPlace(bool lazy);
  // The same, the released moves replacing the contents of `out`.
  void Flush(bool lazy, std::vector<Move>& out);
  std::vector<Move> Flush(bool lazy) {
    std::vector<Move> out;
    Flush(lazy, out);
    return out;
  }
  // When the queued moves would end, starting at start_time, if they were all flushed
  // now; the queue is left as it is. Bit for bit what adding the move times of a full
  // flush to start_time gives.
  double FullFlushEnd(double start_time) const;

  std::span<const Move> Queue() const { return {moves_.data() + head_, End() - head_}; }
  std::size_t Size() const { return End() - head_; }
  double JunctionFlush() const { return junction_flush_; }

 private:
  friend class ReleasedMoves;

  // What the backward pass reads of a queued move.
  struct PlanRecord {
    double maxStartV2;
    double deltaV2;
    double maxMcrStartV2;
    double mcrDeltaV2;
    double maxCruiseV2;
  };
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
  // Drops the released moves at the front of the storage, unless some are lent out.
  void CloseGap();
  void EndLoan();

  // The end of the queue in moves_: the move being built is not part of it.
  std::size_t End() const { return moves_.size() - (building_ ? 1 : 0); }

  // The queue is moves_[head_, End()); plan_[i] belongs to moves_[i] for every move
  // before End().
  std::vector<Move> moves_;
  std::vector<PlanRecord> plan_;
  std::size_t head_ = 0;
  bool building_ = false;
  double junction_flush_ = kDefaultJunctionFlush;
  // Released moves lent out by FlushInPlace, and storage given up while they were
  // (kept until the last loan ends, so that the lent moves stay where they are).
  int loans_ = 0;
  std::vector<std::vector<Move>> retired_;
  // Working records of a flush, kept between flushes to avoid reallocating (the second
  // for FullFlushDuration, which leaves the first alone).
  std::vector<JunctionInfo> junctions_;
  mutable std::vector<JunctionInfo> projection_junctions_;
};


}  // namespace zelto::toolhead
