#include "gui/screens/module_calls.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "gui/widgets/tasks/tasks.h"
#include "server/core/requests/testing/silent_module.h"

namespace varnod::gui::screens {
namespace {

using namespace std::chrono_literals;

common::Result<std::string> Status(int port) {
  std::string body;
  if (auto st = requests::GenericRequest(port, "/", "POST", std::nullopt, nullptr, &body); !st) {
    return common::Fail(st.error());
  }
  return body;
}

// A screen that retries against a module that accepts and never answers: each timed call
// gives up at its limit, and nothing of it (its task, its connection) is left after it,
// also when the visit ended first.
TEST(TimedCallTest, CallsGivenUpOnLeaveNoTaskOrConnectionBehind) {
  requests::standin::SilentModule module;
  ASSERT_TRUE(widgets::tasks::WaitIdle(10s));
  constexpr int kCalls = 6;
  auto left = widgets::tasks::NewStop();
  std::vector<common::Result<std::string>> results(kCalls, common::Result<std::string>(""));
  std::vector<std::thread> screens;
  for (int i = 0; i < kCalls; ++i) {
    screens.emplace_back([&, i] {
      // Every other call belongs to a visit that ends before the deadline.
      const widgets::tasks::Stop visit = i % 2 == 0 ? nullptr : left;
      results[i] = CallWithin<std::string>(400ms, visit, "status", [port = module.port()] { return Status(port); });
    });
  }
  std::this_thread::sleep_for(100ms);
  left->Fire();
  for (auto& t : screens) t.join();
  for (int i = 0; i < kCalls; ++i) {
    ASSERT_FALSE(results[i]);
    EXPECT_TRUE(results[i].error().Is(kNoAnswer)) << results[i].error().Message();
    if (i % 2 == 0) {
      EXPECT_EQ(results[i].error().Message(), "Сервер принтера не ответил за 1 с.");
    }
  }
  // The deadline is 400 ms from each call's start: well within a second all have ended.
  EXPECT_TRUE(widgets::tasks::WaitIdle(1s)) << widgets::tasks::Running() << " tasks still waiting";
  EXPECT_EQ(module.Accepted(), static_cast<std::size_t>(kCalls));
  EXPECT_EQ(module.Open(), 0u);
}

// The render thread waits for a timed call only where that wait is meant.
TEST(TimedCallTest, TheRenderThreadWaitsOnlyForTheNamedWaits) {
  const requests::RecordedBlockingCalls calls;
  {
    const requests::NoBlockingCallsHere renderThread;
    EXPECT_EQ(*CallWithin<int>(1s, "set timezone", [] { return common::Result<int>(1); }), 1);
    EXPECT_EQ(*CallWithin<int>(1s, "settings list", [] { return common::Result<int>(2); }), 2);
    CachedPort port("settings");
    (void)port.Known();
  }
  EXPECT_EQ(calls.Calls(), std::vector<std::string>{"timed call \"settings list\""});
}

}  // namespace
}  // namespace varnod::gui::screens
