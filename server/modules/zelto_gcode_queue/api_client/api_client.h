// The queue client: the GCodeQueue that prints, procedures and the firmware update use
// to reach the motion host through the G-code queue module of this process.
//
// Each client keeps its owner's token, attaches the current job line number to what it
// sends and, once batching is configured, gathers consecutive moves into "gcode/batch"
// requests (the playback uses 700 ms and 300 moves), cutting one socket round trip per
// move to one per batch. Every other request sends the held moves first.
//
// Every send may be bounded (SendBound: a time limit per request, an interrupter); the
// GCodeQueue interface sends unbounded. A bound given to a send bounds each request it
// makes, the held moves it sends first included.
//
// A client may be used from more than one task (the playback's loop and a modifier's
// own task share the action library's client); one lock serialises its sends, its
// batch and its token.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "common/clock.h"
#include "server/modules/zelto_gcode_queue/api_client/movement_batch.h"
#include "server/modules/zelto_gcode_queue/models/gcode_queue.h"
#include "server/modules/zelto_gcode_queue/module/zelto_gcode_queue.h"

namespace varnod::modules::zelto_gcode_queue {

class ZeltoGcodeQueueApi final : public GCodeQueue, public MovementQueue, public MovementBatcher {
 public:
  // A client of the queue published under `queue_name`; batching starts switched off.
  explicit ZeltoGcodeQueueApi(std::string queue_name = kName, common::Clock& clock = common::SystemClock());

  common::Status AcquireOwnership(std::string_view owner) override;
  // Sends the held moves (a failure is only logged), then releases with the stored
  // token, which is kept until the next acquire.
  common::Status ReleaseOwnership() override;
  common::Status SendLine(std::string_view line) override;
  common::Result<common::Json> SendPayload(const common::Json& request) override;
  void SetLineNumber(std::uint32_t line) override { lineNumber.store(line); }
  void Sleep(std::chrono::nanoseconds duration) override;

  common::Status SendMovement(std::string_view command, const MotionParams& motion,
                              std::chrono::nanoseconds duration) override;

  void ConfigureMovementBatching(std::chrono::nanoseconds max_duration, int max_moves) override;
  common::Status FlushMovementBatch() override;
  void DiscardMovementBatch() override;

  // The sends above within `bound`.
  common::Status ReleaseOwnership(const SendBound& bound);
  common::Status SendLine(std::string_view line, const SendBound& bound);
  common::Result<common::Json> SendPayload(const common::Json& request, const SendBound& bound);
  common::Status SendMovement(std::string_view command, const MotionParams& motion, std::chrono::nanoseconds duration,
                              const SendBound& bound);
  common::Status FlushMovementBatch(const SendBound& bound);

 private:
  // The queue module, looked up again while it is not published.
  common::Result<std::shared_ptr<ZeltoGcodeQueue>> QueueLocked();
  common::Status flushMovementBatchLocked(const SendBound& bound);
  common::Result<common::Json> SendPayloadLocked(const common::Json& request, const SendBound& bound);

  std::string queue_name_;
  common::Clock& clock_;
  std::shared_ptr<ZeltoGcodeQueue> queue_;
  std::string queue_ownership;
  std::atomic<std::uint32_t> lineNumber{0};
  std::mutex movementMu;
  movementBatch movementBatch_;
};

}  // namespace varnod::modules::zelto_gcode_queue
