// What the player's tests share: a wait with a deadline, and a module resolver that
// answers its table of names and ports at once or, while held, only when released (or
// after `holdLimit`), so that a test can tell whether a look-up was made on the render
// thread: the frame that made it could only go on once the answer came.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "common/json.h"
#include "server/core/modframe/resolver.h"
#include "server/core/webengine/module_engine.h"
#include "gui/testing/wait.h"

namespace varnod::gui::screens::service_player::testing {

using testkit::Eventually;

class TestResolver {
 public:
  explicit TestResolver(std::map<std::string, int> table = {}) : state_(std::make_shared<State>()) {
    state_->table = std::move(table);
    engine_ = webengine::NewModuleEngine("test-resolver", [] { return false; });
    // The engine may still run a request after the resolver is gone (its Close does not
    // wait for one being answered), so the request holds the state, not the resolver.
    engine_.docs->Routes().POST("/", [state = state_](webengine::Context& c) {
      ++state->asked;
      bool waited = false;
      {
        std::unique_lock lock(state->mu);
        waited = state->held;
        state->cv.wait_for(lock, state->holdLimit, [&] { return !state->held; });
      }
      c.JSON(200, common::Json(state->table));
      if (waited) ++state->heldAnswered;
    });
    EXPECT_TRUE(engine_.engine->Serve("127.0.0.1:0"));
    modframe::SetResolverPortForTesting(engine_.engine->Port());
  }
  // The resolver in use before comes back (never the real resolver's port while the
  // test runs); a held look-up is answered first.
  ~TestResolver() {
    Release();
    modframe::SetResolverPortForTesting(previous_);
    engine_.engine->Close();
  }
  TestResolver(const TestResolver&) = delete;
  TestResolver& operator=(const TestResolver&) = delete;

  void Hold() {
    std::lock_guard lock(state_->mu);
    state_->held = true;
  }
  void Release() {
    std::lock_guard lock(state_->mu);
    state_->held = false;
    state_->cv.notify_all();
  }
  // How long a held look-up waits at most (set before holding).
  void SetHoldLimit(std::chrono::milliseconds limit) {
    std::lock_guard lock(state_->mu);
    state_->holdLimit = limit;
  }
  int Asked() const { return state_->asked.load(); }
  // The look-ups that came while the resolver held its answers and have been answered
  // (by a release or at the hold limit); look-ups made before the hold do not count.
  int HeldAnswered() const { return state_->heldAnswered.load(); }

 private:
  struct State {
    std::map<std::string, int> table;
    std::mutex mu;
    std::condition_variable cv;
    bool held = false;
    std::chrono::milliseconds holdLimit{std::chrono::seconds(10)};
    std::atomic<int> asked{0};
    std::atomic<int> heldAnswered{0};
  };
  std::shared_ptr<State> state_;
  int previous_ = modframe::ResolverPort();
  webengine::ModuleEngine engine_;
};

}  // namespace varnod::gui::screens::service_player::testing
