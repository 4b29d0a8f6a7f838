// The interface of every sender of job and procedure G-code to the motion host, and
// its two optional extensions.
//
// Implemented by the queue client (api_client/), the print-time calculator's simulation
// worker and the service procedures' wrapper; the printer action library holds one.
// Callers find the extensions at run time (dynamic_cast): a sender without
// MovementQueue receives moves as G-code lines through SendLine.
#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>

#include "common/error.h"
#include "common/json.h"
#include "server/modules/gcode_player/gcode_handling/utils/gcode.h"

namespace varnod::modules::zelto_gcode_queue {

using gcode_handling::MotionParams;

class GCodeQueue {
 public:
  virtual ~GCodeQueue() = default;
  // Takes the queue for `owner`. The RequestError 400 means that this owner already
  // holds it (callers take that as success), 403 that another owner does.
  virtual common::Status AcquireOwnership(std::string_view owner) = 0;
  // Sends what is held back, then gives the queue free.
  virtual common::Status ReleaseOwnership() = 0;
  // One G-code line; returns once the motion host has run it. Held-back moves go first.
  virtual common::Status SendLine(std::string_view line) = 0;
  // A motion-host request {"method", "params"}; the whole reply on success. Held-back
  // moves go first.
  virtual common::Result<common::Json> SendPayload(const common::Json& request) = 0;
  // The job line number that the following sends carry; 0 is none.
  virtual void SetLineNumber(std::uint32_t line) = 0;
  // Sends what is held back, then blocks the caller; the motion host is not asked to
  // wait.
  virtual void Sleep(std::chrono::nanoseconds duration) = 0;
};

// A sender that takes moves in decoded form, with the time they will take, so that it
// can gather them.
class MovementQueue {
 public:
  virtual ~MovementQueue() = default;
  virtual common::Status SendMovement(std::string_view command, const MotionParams& motion,
                                      std::chrono::nanoseconds duration) = 0;
};

// The batching controls of a sender that gathers moves; the playback switches it on for
// the streaming of a job and off at its end.
class MovementBatcher {
 public:
  virtual ~MovementBatcher() = default;
  // Batching is on while `max_duration` is above 0; `max_moves` above 0 limits the
  // number of moves per batch.
  virtual void ConfigureMovementBatching(std::chrono::nanoseconds max_duration, int max_moves) = 0;
  virtual common::Status FlushMovementBatch() = 0;
  virtual void DiscardMovementBatch() = 0;
};

}  // namespace varnod::modules::zelto_gcode_queue
