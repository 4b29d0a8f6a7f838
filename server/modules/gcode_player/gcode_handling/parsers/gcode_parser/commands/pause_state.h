// The state a paused job resumes from: one record for the whole server process.
//
// The pause of either dialect writes it; the resume, a filament-runout resume that
// changes the tool, the playback's pause handling and the service procedures that run
// during the pause read it, from their own tasks. Every access goes through the
// record's lock: readers take a copy, writers change it in place under the lock.
#pragma once

#include <mutex>
#include <optional>
#include <utility>

#include "server/core/geometry/points.h"
#include "server/modules/gcode_player/gcode_handling/services/services.h"

namespace varnod::modules::gcode_handling {

struct PauseState {
  int Layer = 0;  // "current_layer" at the pause
  int Tool = 0;   // the tool to resume with
  // The heater states at the pause; absent when they could not be read.
  std::optional<services::HeatersData> HeatersDump;
  // The job position at the pause; absent when Z was not homed.
  std::optional<geometry::Point3D> ResumeXYZ;
  double ResumeE = 0;
  // How far over ResumeXYZ's Z the printer held the nozzle by itself (ActionsLib's
  // HeldLift): the resume goes back to that height.
  double ResumeLift = 0;
};

class GuardedPauseState {
 public:
  PauseState Get() const {
    std::lock_guard lock(mu_);
    return state_;
  }
  void Set(PauseState state) {
    std::lock_guard lock(mu_);
    state_ = std::move(state);
  }
  // Runs `change` on the record under the lock and gives its result.
  template <typename F>
  auto Update(F change) {
    std::lock_guard lock(mu_);
    return change(state_);
  }

 private:
  mutable std::mutex mu_;
  PauseState state_;
};

// The process's one record.
GuardedPauseState& SavedPauseState();

}  // namespace varnod::modules::gcode_handling
