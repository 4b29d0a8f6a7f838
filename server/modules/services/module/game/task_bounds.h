// The module calls of the game's own tasks (the shot beside the play loop, the bed
// plotter) are bounded as the run's calls are. A thread does not inherit the bounds of
// the thread that started it, so without them a module that took a call in and never
// answered (the event log, the heater states, the bed heat manager) would hold the task
// for ever, and with it the procedure, which waits for the task to end before it
// switches the heaters off and parks.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "common/sync.h"
#include "server/core/requests/generic_request.h"
#include "server/modules/services/module/services_queue.h"

namespace varnod::modules::services::battleship {

// The bounds for a task started now from this thread: the limit of this thread's bounds
// (the run's limits, when the run starts the task), else kModuleCallLimit for every
// call. A call that gets no answer within it comes back as the call's error, as any
// failed call does: the task's own handling of a failed call decides what follows, and
// none of it throws into a thread that has no one above it to catch.
inline requests::CallBounds TaskCallBounds() {
  if (const requests::CallBounds* bounds = requests::CurrentCallBounds(); bounds != nullptr && bounds->limit) {
    return {bounds->limit, nullptr};
  }
  return {[](int, std::string_view) { return std::optional<std::chrono::milliseconds>(kModuleCallLimit); }, nullptr};
}

// Starts `body` on a thread named `name` whose module calls are bounded by the
// TaskCallBounds of the calling thread.
template <typename F>
std::thread StartBoundedTask(std::string name, F&& body) {
  return common::StartThread(std::move(name), [bounds = TaskCallBounds(), body = std::forward<F>(body)]() mutable {
    const requests::BoundedCalls bounded(std::move(bounds));
    body();
  });
}

}  // namespace varnod::modules::services::battleship
