// A G-code queue that takes every line and move and drops it, for the interpreter's
// benchmarks: what they measure is then the interpreter's own work. It counts the moves
// it was given, so that a benchmark can tell the moves arrived.
#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>

#include "common/json.h"
#include "server/modules/zelto_gcode_queue/models/gcode_queue.h"

namespace varnod::modules::gcode_handling::recording {

class NullQueue final : public zelto_gcode_queue::GCodeQueue, public zelto_gcode_queue::MovementQueue {
 public:
  common::Status AcquireOwnership(std::string_view) override { return common::Ok(); }
  common::Status ReleaseOwnership() override { return common::Ok(); }
  common::Status SendLine(std::string_view) override { return common::Ok(); }
  common::Result<common::Json> SendPayload(const common::Json&) override { return common::Json::object(); }
  void SetLineNumber(std::uint32_t) override {}
  void Sleep(std::chrono::nanoseconds) override {}
  common::Status SendMovement(std::string_view, const MotionParams&, std::chrono::nanoseconds) override {
    ++moves;
    return common::Ok();
  }

  std::uint64_t moves = 0;
};

}  // namespace varnod::modules::gcode_handling::recording
