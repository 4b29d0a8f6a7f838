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
#include <mutex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "common/json.h"
#include "server/core/modframe/resolver.h"
#include "server/core/webengine/module_engine.h"

namespace varnod::gui::screens::service_player::testing {

// Waits for `cond` up to `limit`.
inline bool Eventually(const std::function<bool()>& cond,
                       std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return cond();
}

class TestResolver {
 public:
  explicit TestResolver(std::map<std::string, int> table = {}) : table_(std::move(table)) {
    engine_ = webengine::NewModuleEngine("test-resolver", [] { return false; });
    engine_.docs->Routes().POST("/", [this](webengine::Context& c) {
      ++asked_;
      bool waited = false;
      {
        std::unique_lock lock(mu_);
        waited = held_;
        cv_.wait_for(lock, holdLimit, [&] { return !held_; });
      }
      c.JSON(200, common::Json(table_));
      if (waited) ++heldAnswered_;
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
    std::lock_guard lock(mu_);
    held_ = true;
  }
  void Release() {
    std::lock_guard lock(mu_);
    held_ = false;
    cv_.notify_all();
  }
  int Asked() const { return asked_.load(); }
  // The look-ups that came while the resolver held its answers and have been answered
  // (by a release or at the hold limit); look-ups made before the hold do not count.
  int HeldAnswered() const { return heldAnswered_.load(); }

  std::chrono::milliseconds holdLimit{std::chrono::seconds(10)};

 private:
  const std::map<std::string, int> table_;
  int previous_ = modframe::ResolverPort();
  std::mutex mu_;
  std::condition_variable cv_;
  bool held_ = false;
  std::atomic<int> asked_{0};
  std::atomic<int> heldAnswered_{0};
  webengine::ModuleEngine engine_;
};

}  // namespace varnod::gui::screens::service_player::testing
