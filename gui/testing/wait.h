// Waiting in the touchscreen's tests: a condition looked at again and again until it holds
// or its time is up, never a fixed sleep, so a loaded machine only makes a test slower.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace varnod::gui::testkit {

// Whether `cond` holds within `limit`, looked at every `pause` and once more at the end.
// A `cond` that also steps what it waits for (draws a frame, moves a clock) makes a
// "frames until" of it.
inline bool Eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit = std::chrono::seconds(10),
                       std::chrono::milliseconds pause = std::chrono::milliseconds(2)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (cond()) return true;
    std::this_thread::sleep_for(pause);
  }
  return cond();
}

}  // namespace varnod::gui::testkit
