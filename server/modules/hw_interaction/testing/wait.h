// Waiting in the tests of the motion-host modules: for a condition with a deadline, and
// for the next connection a module makes to a scripted motion host.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

#include "common/json.h"
#include "server/core/zeltoconn/scripted_peer.h"

namespace varnod::modules::hw_interaction::testing {

// Whether `cond` holds within `within`, looked at every 5 ms.
inline bool WaitFor(const std::function<bool()>& cond, std::chrono::milliseconds within = std::chrono::seconds(5)) {
  const auto end = std::chrono::steady_clock::now() + within;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return cond();
}

// Accepts connections until one sends a frame, and gives that frame. (A connection that
// failed may have redialled once on its own before it was given up.)
inline common::Json NextFrameOnANewConnection(zeltoconn::testing::ScriptedPeer& peer) {
  for (int i = 0; i < 5; ++i) {
    if (!peer.Accept()) break;
    if (auto frame = peer.ReadFrame()) return common::Json::parse(*frame);
    peer.Drop();
  }
  ADD_FAILURE() << "no connection sent a frame";
  return common::Json::object();
}

}  // namespace varnod::modules::hw_interaction::testing
