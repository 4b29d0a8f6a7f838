// The services module's one handle to the motion host's G-code queue.
//
// Every G-code line and motion-host request of a procedure goes through it. A refused
// line is not something a procedure could sensibly go on after (the printer is not
// where the next line expects it), so instead of returning the error the handle raises
// it as a ProcedureFailure, which unwinds the procedure to the runner; the runner
// restores the printer and records the failure (runner.h).
#pragma once

#include <exception>
#include <memory>
#include <string>

#include "common/error.h"
#include "server/modules/zelto_gcode_queue/api_client/api_client.h"
#include "server/modules/zelto_gcode_queue/models/gcode_queue.h"

namespace varnod::modules::services {

// A failure raised inside a procedure, caught by the runner. It is a raised Error, so
// whoever catches it on the way (an end step) keeps the error itself, a wrapped
// NotifiedError included.
class ProcedureFailure : public common::RaisedError {
 public:
  using RaisedError::RaisedError;
};

[[noreturn]] void RaiseProcedureFailure(common::Error error);

class ServicesGCodeQueue final : public zelto_gcode_queue::GCodeQueue,
                                 public zelto_gcode_queue::MovementQueue,
                                 public zelto_gcode_queue::MovementBatcher {
 public:
  // A client of the queue published under `queue_name`; no token until the first
  // AcquireOwnership.
  explicit ServicesGCodeQueue(std::string queue_name = zelto_gcode_queue::kName);

  common::Status AcquireOwnership(std::string_view owner) override { return client_.AcquireOwnership(owner); }
  common::Status ReleaseOwnership() override { return client_.ReleaseOwnership(); }
  // Never returns an error: a refused line raises a ProcedureFailure.
  common::Status SendLine(std::string_view line) override;
  // The reply; a refused request raises a ProcedureFailure.
  common::Result<common::Json> SendPayload(const common::Json& request) override;
  // Procedure lines carry no source line numbers.
  void SetLineNumber(std::uint32_t) override {}
  void Sleep(std::chrono::nanoseconds duration) override { client_.Sleep(duration); }

  // A refused move raises a ProcedureFailure, as a refused line does.
  common::Status SendMovement(std::string_view command, const zelto_gcode_queue::MotionParams& motion,
                              std::chrono::nanoseconds duration) override;
  void ConfigureMovementBatching(std::chrono::nanoseconds max_duration, int max_moves) override {
    client_.ConfigureMovementBatching(max_duration, max_moves);
  }
  common::Status FlushMovementBatch() override { return client_.FlushMovementBatch(); }
  void DiscardMovementBatch() override { client_.DiscardMovementBatch(); }

 private:
  zelto_gcode_queue::ZeltoGcodeQueueApi client_;
};

// The module's queue handle (made once, at the module's start).
std::shared_ptr<ServicesGCodeQueue> CreateSGQ(std::string queue_name = zelto_gcode_queue::kName);

}  // namespace varnod::modules::services
