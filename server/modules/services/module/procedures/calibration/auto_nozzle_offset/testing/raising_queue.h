// A G-code queue that behaves like the services module's own handle in front of a test's
// queue: a refused line or request is raised as a ProcedureFailure instead of being
// returned, so a procedure meets a refusal the way it does in the server (unwinding
// through its guards). Taking the queue back can be made to fail as a held queue does.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <utility>

#include "server/core/requests/request_error.h"
#include "server/modules/services/module/services_queue.h"
#include "server/modules/zelto_gcode_queue/models/gcode_queue.h"

namespace varnod::modules::services::calibration::testing {

class RaisingQueue final : public zelto_gcode_queue::GCodeQueue {
 public:
  explicit RaisingQueue(std::shared_ptr<zelto_gcode_queue::GCodeQueue> inner) : inner_(std::move(inner)) {}

  common::Status AcquireOwnership(std::string_view owner) override {
    if (held_by_other) {
      return common::Fail(requests::RequestError{403, "the queue is owned by gcode-player", {}, nullptr}.ToError());
    }
    return inner_->AcquireOwnership(owner);
  }
  common::Status ReleaseOwnership() override { return inner_->ReleaseOwnership(); }
  common::Status SendLine(std::string_view line) override {
    if (auto st = inner_->SendLine(line); !st) throw ProcedureFailure(st.error());
    return common::Ok();
  }
  common::Result<common::Json> SendPayload(const common::Json& request) override {
    auto reply = inner_->SendPayload(request);
    if (!reply) throw ProcedureFailure(reply.error());
    return reply;
  }
  void SetLineNumber(std::uint32_t line) override { inner_->SetLineNumber(line); }
  void Sleep(std::chrono::nanoseconds duration) override { inner_->Sleep(duration); }

  // Another owner holds the queue: every AcquireOwnership is refused with 403.
  std::atomic<bool> held_by_other{false};

 private:
  std::shared_ptr<zelto_gcode_queue::GCodeQueue> inner_;
};

}  // namespace varnod::modules::services::calibration::testing
