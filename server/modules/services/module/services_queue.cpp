#include "server/modules/services/module/services_queue.h"

namespace varnod::modules::services {

void RaiseProcedureFailure(common::Error error) { throw ProcedureFailure(std::move(error)); }

ServicesGCodeQueue::ServicesGCodeQueue(std::string queue_name) : client_(std::move(queue_name)) {}

common::Status ServicesGCodeQueue::SendLine(std::string_view line) {
  if (auto st = client_.SendLine(line); !st) RaiseProcedureFailure(st.error());
  return common::Ok();
}

common::Result<common::Json> ServicesGCodeQueue::SendPayload(const common::Json& request) {
  auto reply = client_.SendPayload(request);
  if (!reply) RaiseProcedureFailure(reply.error());
  return reply;
}

common::Status ServicesGCodeQueue::SendMovement(std::string_view command, const zelto_gcode_queue::MotionParams& motion,
                                                std::chrono::nanoseconds duration) {
  if (auto st = client_.SendMovement(command, motion, duration); !st) RaiseProcedureFailure(st.error());
  return common::Ok();
}

std::shared_ptr<ServicesGCodeQueue> CreateSGQ(std::string queue_name) {
  return std::make_shared<ServicesGCodeQueue>(std::move(queue_name));
}

}  // namespace varnod::modules::services
