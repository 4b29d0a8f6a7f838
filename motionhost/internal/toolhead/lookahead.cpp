#include "motionhost/internal/toolhead/lookahead.h"

#include <algorithm>
#include <iterator>

namespace zelto::toolhead {

ReleasedMoves::ReleasedMoves(LookAheadQueue* queue, std::span<Move> moves) : queue_(queue), moves_(moves) {
  if (queue_ != nullptr) queue_->loans_++;
}

ReleasedMoves::~ReleasedMoves() {
  if (queue_ != nullptr) queue_->EndLoan();
}

void LookAheadQueue::EndLoan() {
  if (--loans_ > 0) return;
  retired_.clear();
  if (head_ == moves_.size() && !building_) {
    moves_.clear();
    plan_.clear();
    head_ = 0;
  }
}

void LookAheadQueue::Reset() {
  if (loans_ > 0) {
    // The lent moves stay where they are until the loan ends.
    retired_.push_back(std::move(moves_));
    moves_ = {};
  }
  moves_.clear();
  plan_.clear();
  head_ = 0;
  building_ = false;
  junction_flush_ = kDefaultJunctionFlush;
}

bool LookAheadQueue::AddMove(Move&& move) {
  BuildNext() = std::move(move);
  return AddBuilt();
}

void LookAheadQueue::CloseGap() {
  const auto gap = static_cast<std::ptrdiff_t>(head_);
  moves_.erase(moves_.begin(), moves_.begin() + gap);
  plan_.erase(plan_.begin(), plan_.begin() + std::min(gap, static_cast<std::ptrdiff_t>(plan_.size())));
  head_ = 0;
}

Move& LookAheadQueue::BuildNext() {
  if (moves_.size() == moves_.capacity()) {
    if (loans_ > 0) {
      // Lent moves must not move: the queue goes on in storage of its own, and the old
      // storage is kept until the loan ends.
      std::vector<Move> fresh;
      fresh.reserve(std::max<std::size_t>(2 * (moves_.size() - head_) + 1, 16));
      std::move(moves_.begin() + static_cast<std::ptrdiff_t>(head_), moves_.end(), std::back_inserter(fresh));
      plan_.erase(plan_.begin(), plan_.begin() + static_cast<std::ptrdiff_t>(head_));
      retired_.push_back(std::move(moves_));
      moves_ = std::move(fresh);
      head_ = 0;
    } else if (head_ >= moves_.size() / 4 * 3 && head_ > 0) {
      // Close the gap of released moves rather than grow; with the gap at three
      // quarters, each queued move is moved along at most once per three released.
      CloseGap();
    }
  }
  moves_.emplace_back();
  building_ = true;
  return moves_.back();
}

void LookAheadQueue::DropBuilt() {
  if (!building_) return;
  moves_.pop_back();
  building_ = false;
}

bool LookAheadQueue::AddBuilt() {
  building_ = false;
  Move& m = moves_.back();
  const bool first = moves_.size() - head_ == 1;
  if (!first) m.CalcJunction(moves_[moves_.size() - 2]);
  plan_.push_back(PlanRecord{m.MaxStartV2, m.DeltaV2, m.MaxMcrStartV2, m.McrDeltaV2, m.MaxCruiseV2});
  if (first) return false;
  junction_flush_ -= m.MinMoveT;
  return junction_flush_ <= 0.0;
}

ReleasedMoves LookAheadQueue::FlushInPlace(bool lazy) {
  const std::size_t count = Plan(lazy);
  Move* const queue = moves_.data() + head_;
  // The loan starts before the moves leave the queue, which then keeps their storage.
  ReleasedMoves released(this, {queue, count});
  head_ += count;
  return released;
}

void LookAheadQueue::Flush(bool lazy, std::vector<Move>& out) {
  out.clear();
  const std::size_t count = Plan(lazy);
  Move* const queue = moves_.data() + head_;
  std::move(queue, queue + count, std::back_inserter(out));
  Release(count);
}

void LookAheadQueue::Release(std::size_t count) {
  head_ += count;
  if (head_ == moves_.size() && !building_ && loans_ == 0) {
    moves_.clear();
    plan_.clear();
    head_ = 0;
  }
}

std::size_t LookAheadQueue::Plan(bool lazy) {
  junction_flush_ = kDefaultJunctionFlush;
  Move* const queue = moves_.data() + head_;
  return PlanWith(lazy, junctions_, [queue](std::size_t i, double start_v2, double cruise_v2, double end_v2) {
    queue[i].SetJunction(start_v2, cruise_v2, end_v2);
  });
}

double LookAheadQueue::FullFlushEnd(double start_time) const {
  const Move* const queue = moves_.data() + head_;
  double total = start_time;
  PlanWith(false, projection_junctions_, [&](std::size_t i, double start_v2, double cruise_v2, double end_v2) {
    total += queue[i].CalcTrapezoid(start_v2, cruise_v2, end_v2).Time();
  });
  return total;
}

template <typename Fix>
std::size_t LookAheadQueue::PlanWith(bool lazy, std::vector<JunctionInfo>& junctions, Fix fix) const {
  bool update_flush_count = lazy;
  const std::size_t n = End() - head_;
  std::size_t flush_count = n;
  if (n == 0) return 0;
  const PlanRecord* const queue = plan_.data() + head_;

  // Backward pass: the highest start speed each move can have so that every later move
  // can still come to a stop, and the cruise speed of every move that can accelerate.
  junctions.resize(n);
  double next_start_v2 = 0.0, next_mcr_start_v2 = 0.0, peak_cruise_v2 = 0.0;
  std::size_t pending_cv2_assign = 0;
  for (std::size_t i = n; i-- > 0;) {
    const PlanRecord& move = queue[i];
    const double reachable_start_v2 = next_start_v2 + move.deltaV2;
    const double start_v2 = std::min(move.maxStartV2, reachable_start_v2);
    ++pending_cv2_assign;
    double cruise_v2 = 0.0;
    bool has_cruise = false;
    const double reach_mcr_start_v2 = next_mcr_start_v2 + move.mcrDeltaV2;
    const double mcr_start_v2 = std::min(move.maxMcrStartV2, reach_mcr_start_v2);
    if (mcr_start_v2 < reach_mcr_start_v2) {
      // The move can accelerate.
      if (mcr_start_v2 + move.mcrDeltaV2 > next_mcr_start_v2 || pending_cv2_assign > 1) {
        // It can also decelerate, or it follows moves that could not accelerate: a
        // speed peak. Everything before the second peak is final.
        if (update_flush_count && peak_cruise_v2 != 0.0) {
          flush_count = i + pending_cv2_assign;
          update_flush_count = false;
        }
        peak_cruise_v2 = (mcr_start_v2 + reach_mcr_start_v2) * 0.5;
      }
      cruise_v2 = std::min({(start_v2 + reachable_start_v2) * 0.5, move.maxCruiseV2, peak_cruise_v2});
      has_cruise = true;
      pending_cv2_assign = 0;
    }
    junctions[i] = JunctionInfo{start_v2, cruise_v2, has_cruise, next_start_v2};
    next_start_v2 = start_v2;
    next_mcr_start_v2 = mcr_start_v2;
  }
  if (update_flush_count || flush_count == 0) return 0;

  // Forward pass: fix each released move's trapezoid.
  double prev_cruise_v2 = 0.0;
  for (std::size_t i = 0; i < flush_count; ++i) {
    const JunctionInfo& j = junctions[i];
    // A move that cannot accelerate keeps the previous cruise speed.
    const double cruise_v2 = j.hasCruise ? j.cruiseV2 : std::min(prev_cruise_v2, j.startV2);
    fix(i, std::min(j.startV2, cruise_v2), cruise_v2, std::min(j.nextStartV2, cruise_v2));
    prev_cruise_v2 = cruise_v2;
  }
  return flush_count;
}

}  // namespace zelto::toolhead
