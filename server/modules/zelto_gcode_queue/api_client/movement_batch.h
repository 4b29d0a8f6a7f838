// The moves a queue client holds back to send them as one "gcode/batch" request.
//
// A batch is sent when its summed motion time reaches the limit (or a new move would
// pass it) and when it holds the move limit; every other request of the client sends
// it first, so the motion host always receives commands in the caller's order. The
// motion host takes at most 512 commands per batch, so no batch grows past that,
// whatever limit was configured.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "common/json.h"
#include "server/modules/gcode_player/gcode_handling/utils/gcode.h"

namespace varnod::modules::zelto_gcode_queue {

inline constexpr int kMotionHostBatchLimit = 512;

struct directMovement {
  std::string Command;  // "G0" or "G1"
  gcode_handling::MotionParams Motion;
};

struct movementBatchEntry {
  directMovement Movement;
  std::uint32_t SourceLineNumber = 0;
};

class movementBatch {
 public:
  // Batching is on while `max_duration` is above 0; `max_moves` of 0 means the motion
  // host's limit.
  void Configure(std::chrono::nanoseconds max_duration, int max_moves);
  bool Enabled() const { return maxDuration.count() > 0; }
  bool empty() const { return entries.empty(); }
  std::size_t size() const { return entries.size(); }

  // True when the held moves must go before a move of `duration` joins them.
  bool MustSendBefore(std::chrono::nanoseconds duration) const;
  void Add(std::string_view command, const gcode_handling::MotionParams& motion, std::uint32_t line,
           std::chrono::nanoseconds duration);
  // True when the batch has reached its time or move limit.
  bool Full() const;

  // The held moves as one request, leaving the batch empty (its storage kept).
  common::Json TakeRequest();
  void Discard();

 private:
  std::chrono::nanoseconds maxDuration{0};
  std::size_t maxMoves = kMotionHostBatchLimit;
  std::chrono::nanoseconds duration{0};
  std::vector<movementBatchEntry> entries;
};

// {"method": "gcode/<command>", "params": the set axes and "line_number" unless 0}.
common::Json SingleMovementRequest(std::string_view command, const gcode_handling::MotionParams& motion,
                                   std::uint32_t line);

}  // namespace varnod::modules::zelto_gcode_queue
