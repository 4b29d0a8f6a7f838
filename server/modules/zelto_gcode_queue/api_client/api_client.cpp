#include "server/modules/zelto_gcode_queue/api_client/api_client.h"

#include "common/format.h"
#include "server/core/modframe/log.h"

namespace varnod::modules::zelto_gcode_queue {
namespace {

// The outcome of a request whose reply the caller does not read.
common::Status Outcome(const common::Result<common::Json>& reply) {
  if (!reply) return common::Fail(reply.error());
  return common::Ok();
}

}  // namespace

ZeltoGcodeQueueApi::ZeltoGcodeQueueApi(std::string queue_name, common::Clock& clock)
    : queue_name_(std::move(queue_name)), clock_(clock), queue_(FindQueue(queue_name_)) {}

common::Result<std::shared_ptr<ZeltoGcodeQueue>> ZeltoGcodeQueueApi::QueueLocked() {
  if (!queue_) queue_ = FindQueue(queue_name_);
  if (!queue_) return common::Fail(QueueError(503, common::Sprintf(kNotRunning, queue_name_)));
  return queue_;
}

common::Status ZeltoGcodeQueueApi::AcquireOwnership(std::string_view owner) {
  std::lock_guard lock(movementMu);
  auto queue = TRY(QueueLocked());
  queue_ownership = TRY(queue->Acquire(owner));
  return common::Ok();
}

common::Status ZeltoGcodeQueueApi::ReleaseOwnership() { return ReleaseOwnership(SendBound{}); }

common::Status ZeltoGcodeQueueApi::ReleaseOwnership(const SendBound& bound) {
  std::lock_guard lock(movementMu);
  if (auto flushed = flushMovementBatchLocked(bound); !flushed) {
    SERVER_LOGF("[gcode-queue] unable to flush movement batch before release: %v", flushed.error());
  }
  auto queue = TRY(QueueLocked());
  return queue->Release(queue_ownership);
}

common::Status ZeltoGcodeQueueApi::SendLine(std::string_view line) { return SendLine(line, SendBound{}); }

common::Status ZeltoGcodeQueueApi::SendLine(std::string_view line, const SendBound& bound) {
  std::lock_guard lock(movementMu);
  RETURN_IF_ERROR(flushMovementBatchLocked(bound));
  auto queue = TRY(QueueLocked());
  const std::uint32_t n = lineNumber.load();
  return queue->SendCommand(line, queue_ownership, n == 0 ? std::nullopt : std::optional<std::uint32_t>(n), bound);
}

common::Result<common::Json> ZeltoGcodeQueueApi::SendPayloadLocked(const common::Json& request, const SendBound& bound) {
  auto queue = TRY(QueueLocked());
  return queue->SendPayload(request, queue_ownership, bound);
}

common::Result<common::Json> ZeltoGcodeQueueApi::SendPayload(const common::Json& request) {
  return SendPayload(request, SendBound{});
}

common::Result<common::Json> ZeltoGcodeQueueApi::SendPayload(const common::Json& request, const SendBound& bound) {
  std::lock_guard lock(movementMu);
  RETURN_IF_ERROR(flushMovementBatchLocked(bound));
  return SendPayloadLocked(request, bound);
}

void ZeltoGcodeQueueApi::Sleep(std::chrono::nanoseconds duration) {
  {
    std::lock_guard lock(movementMu);
    if (auto flushed = flushMovementBatchLocked(SendBound{}); !flushed) {
      SERVER_LOGF("[gcode-queue] Unable to flush movement batch before sleep: %s", flushed.error());
    }
  }
  clock_.SleepFor(duration);
}

common::Status ZeltoGcodeQueueApi::SendMovement(std::string_view command, const MotionParams& motion,
                                                std::chrono::nanoseconds duration) {
  return SendMovement(command, motion, duration, SendBound{});
}

common::Status ZeltoGcodeQueueApi::SendMovement(std::string_view command, const MotionParams& motion,
                                                std::chrono::nanoseconds duration, const SendBound& bound) {
  std::lock_guard lock(movementMu);
  const std::uint32_t n = lineNumber.load();
  // Moves outside a job's lines and moves of unknown length go alone, at once.
  if (n == 0 || !movementBatch_.Enabled() || duration.count() <= 0) {
    RETURN_IF_ERROR(flushMovementBatchLocked(bound));
    return Outcome(SendPayloadLocked(SingleMovementRequest(command, motion, n), bound));
  }
  if (movementBatch_.MustSendBefore(duration)) RETURN_IF_ERROR(flushMovementBatchLocked(bound));
  movementBatch_.Add(command, motion, n, duration);
  if (movementBatch_.Full()) return flushMovementBatchLocked(bound);
  return common::Ok();
}

void ZeltoGcodeQueueApi::ConfigureMovementBatching(std::chrono::nanoseconds max_duration, int max_moves) {
  std::lock_guard lock(movementMu);
  movementBatch_.Configure(max_duration, max_moves);
}

common::Status ZeltoGcodeQueueApi::FlushMovementBatch() { return FlushMovementBatch(SendBound{}); }

common::Status ZeltoGcodeQueueApi::FlushMovementBatch(const SendBound& bound) {
  std::lock_guard lock(movementMu);
  return flushMovementBatchLocked(bound);
}

void ZeltoGcodeQueueApi::DiscardMovementBatch() {
  std::lock_guard lock(movementMu);
  movementBatch_.Discard();
}

common::Status ZeltoGcodeQueueApi::flushMovementBatchLocked(const SendBound& bound) {
  if (movementBatch_.empty()) return common::Ok();
  // The moves leave the batch whatever the outcome: a failed batch is not sent again.
  const common::Json request = movementBatch_.TakeRequest();
  return Outcome(SendPayloadLocked(request, bound));
}

}  // namespace varnod::modules::zelto_gcode_queue
