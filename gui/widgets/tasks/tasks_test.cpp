#include "gui/widgets/tasks/tasks.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "common/clock.h"
#include "gui/glimra/element.h"
#include "gui/testing/wait.h"

namespace varnod::gui::widgets::tasks {
namespace {

using namespace std::chrono_literals;

bool WaitUntil(const std::function<bool()>& done) { return testkit::Eventually(done, 10s, 1ms); }

// A call that runs past several periods is followed by one call a period later, not by
// a burst that makes up for the periods it missed.
TEST(RunEveryTest, PeriodsMissedByALateCallAreSkipped) {
  common::FakeClock clock;
  glimra::SetToolkitClock(&clock);
  std::atomic<int> calls{0};
  common::Signal release;
  auto stop = NewStop();
  Start("every", [&] {
    RunEvery(50ms, stop, [&] {
      if (calls.fetch_add(1) == 0) (void)release.WaitFor(10s);
    });
  });
  ASSERT_TRUE(WaitUntil([&] { return calls.load() == 1; }));
  clock.Advance(175ms);  // the first call ends three and a half periods late
  release.Fire();
  ASSERT_TRUE(WaitUntil([&] { return clock.Sleepers() == 1; }));
  EXPECT_EQ(calls.load(), 1);
  clock.Advance(49ms);
  ASSERT_TRUE(WaitUntil([&] { return clock.Sleepers() == 1; }));
  EXPECT_EQ(calls.load(), 1);
  clock.Advance(1ms);
  EXPECT_TRUE(WaitUntil([&] { return calls.load() == 2; }));
  stop->Fire();
  EXPECT_TRUE(WaitIdle(10s));
  glimra::SetToolkitClock(nullptr);
}

}  // namespace
}  // namespace varnod::gui::widgets::tasks
