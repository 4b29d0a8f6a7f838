// The G-code queue as the playback sees it, for the playback's tests and its developer
// harness: every send with the job line number it carries ("<n> line: ...",
// "<n> move: ..."), the ownership changes, and owners that hold the queue for a number
// of attempts. Sends go on to the queue it wraps (the recording printer's).
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/format.h"
#include "server/core/requests/request_error.h"
#include "server/modules/gcode_player/gcode_handling/utils/gcode.h"
#include "server/modules/zelto_gcode_queue/models/gcode_queue.h"

namespace varnod::modules::gcode_player::playback::testing {

namespace gh = gcode_handling;
using Events = std::vector<std::string>;

class TranscriptQueue : public zelto_gcode_queue::GCodeQueue, public zelto_gcode_queue::MovementQueue {
 public:
  explicit TranscriptQueue(std::shared_ptr<zelto_gcode_queue::GCodeQueue> inner) : inner_(std::move(inner)) {}

  common::Status AcquireOwnership(std::string_view owner) override {
    std::function<void()> on_refusal;
    {
      std::lock_guard lock(mu_);
      ++attempts_;
      if (refusals_ != 0) {
        if (refusals_ > 0) --refusals_;
        on_refusal = on_refusal_;
      } else {
        RecordLocked("acquire: " + std::string(owner));
        return common::Ok();
      }
    }
    if (on_refusal) on_refusal();
    return common::Fail(requests::RequestError{403, "gcode queue is owned by another owner", {}, nullptr}.ToError());
  }
  common::Status ReleaseOwnership() override {
    Record("release");
    return inner_->ReleaseOwnership();
  }
  common::Status SendLine(std::string_view line) override {
    Record(common::Sprintf("%d line: %s", line_.load(), line));
    return inner_->SendLine(line);
  }
  common::Result<common::Json> SendPayload(const common::Json& request) override {
    return inner_->SendPayload(request);
  }
  void SetLineNumber(std::uint32_t line) override {
    line_ = line;
    if (line != 0 && OnLine) OnLine(line);
  }
  void Sleep(std::chrono::nanoseconds d) override { inner_->Sleep(d); }
  common::Status SendMovement(std::string_view command, const gh::MotionParams& motion,
                              std::chrono::nanoseconds duration) override {
    Record(common::Sprintf("%d move: %s", line_.load(), gh::BuildMoveLine(command, motion)));
    return dynamic_cast<zelto_gcode_queue::MovementQueue&>(*inner_).SendMovement(command, motion, duration);
  }

  // The next `n` acquisitions are refused with 403 (-1: all of them); `on_refusal` runs
  // at each refusal.
  void Refuse(int n, std::function<void()> on_refusal = {}) {
    std::lock_guard lock(mu_);
    refusals_ = n;
    on_refusal_ = std::move(on_refusal);
  }
  void Record(std::string e) {
    std::lock_guard lock(mu_);
    RecordLocked(std::move(e));
  }
  Events Transcript() const {
    std::lock_guard lock(mu_);
    return events_;
  }
  int Attempts() const {
    std::lock_guard lock(mu_);
    return attempts_;
  }

  // Set before the queue is used: each event as it is recorded, and each job line
  // number as the playback sets it.
  std::function<void(const std::string&)> Sink;
  std::function<void(std::uint32_t)> OnLine;

 private:
  void RecordLocked(std::string e) {
    if (Sink) Sink(e);
    events_.push_back(std::move(e));
  }

  std::shared_ptr<zelto_gcode_queue::GCodeQueue> inner_;
  mutable std::mutex mu_;
  Events events_;
  int refusals_ = 0;
  int attempts_ = 0;
  std::function<void()> on_refusal_;
  std::atomic<std::uint32_t> line_{0};
};

}  // namespace varnod::modules::gcode_player::playback::testing
