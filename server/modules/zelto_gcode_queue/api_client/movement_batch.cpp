#include "server/modules/zelto_gcode_queue/api_client/movement_batch.h"

#include <algorithm>

#include "server/core/zeltoconn/zelto_connection.h"

namespace varnod::modules::zelto_gcode_queue {

void movementBatch::Configure(std::chrono::nanoseconds max_duration, int max_moves) {
  maxDuration = max_duration.count() > 0 ? max_duration : std::chrono::nanoseconds{0};
  maxMoves = static_cast<std::size_t>(max_moves > 0 ? std::min(max_moves, kMotionHostBatchLimit) : kMotionHostBatchLimit);
}

bool movementBatch::MustSendBefore(std::chrono::nanoseconds d) const {
  return !entries.empty() && (duration + d > maxDuration || entries.size() >= maxMoves);
}

void movementBatch::Add(std::string_view command, const gcode_handling::MotionParams& motion, std::uint32_t line,
                        std::chrono::nanoseconds d) {
  entries.push_back({{std::string(command), motion}, line});
  duration += d;
}

bool movementBatch::Full() const { return duration >= maxDuration || entries.size() >= maxMoves; }

common::Json movementBatch::TakeRequest() {
  common::Json commands = common::Json::array();
  for (const movementBatchEntry& e : entries) {
    commands.push_back(zeltoconn::DirectGCodeCommandWithLineNumber(e.Movement.Command, e.Movement.Motion.ToZeltoMotion(),
                                                                   e.SourceLineNumber));
  }
  Discard();
  return common::Json{{"method", "gcode/batch"}, {"params", {{"commands", std::move(commands)}}}};
}

void movementBatch::Discard() {
  entries.clear();
  duration = std::chrono::nanoseconds{0};
}

common::Json SingleMovementRequest(std::string_view command, const gcode_handling::MotionParams& motion,
                                   std::uint32_t line) {
  const zeltoconn::DirectGCodeCommand c =
      zeltoconn::DirectGCodeCommandWithLineNumber(command, motion.ToZeltoMotion(), line);
  return common::Json{{"method", "gcode/" + c.Command}, {"params", c.Params}};
}

}  // namespace varnod::modules::zelto_gcode_queue
