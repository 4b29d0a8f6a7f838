#include "server/core/webengine/worker_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <set>
#include <thread>

namespace varnod::webengine {
namespace {

using namespace std::chrono_literals;

// Waits (in real time, bounded) for a condition that other threads bring about.
template <typename F>
bool Eventually(F cond) {
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

TEST(WorkerPool, GrowsWhileEveryWorkerIsBlockedAndShrinksUnderATrickle) {
  common::FakeClock clock;
  WorkerPool pool(clock, /*idle_kept=*/2, /*idle_timeout=*/20s);

  // A burst of handlers that all wait: each gets a thread of its own at once.
  common::Signal release;
  std::atomic<int> waiting{0};
  for (int i = 0; i < 8; ++i) {
    pool.Submit([&] {
      ++waiting;
      release.Wait();
    });
  }
  ASSERT_TRUE(Eventually([&] { return waiting == 8; }));
  EXPECT_EQ(pool.Workers(), 8u);
  release.Fire();
  ASSERT_TRUE(Eventually([&] { return pool.Idle() == 8; }));

  // One short request a second, as the crash handler's polls: the most recently idle
  // worker takes each, so the other workers reach their time-out and end.
  std::set<std::thread::id> ran_on;
  std::mutex mu;
  for (int second = 1; second <= 25; ++second) {
    clock.Advance(1s);
    std::atomic<bool> done{false};
    pool.Submit([&] {
      std::lock_guard lock(mu);
      ran_on.insert(std::this_thread::get_id());
      done = true;
    });
    ASSERT_TRUE(Eventually([&] { return done && pool.Idle() == pool.Workers(); }));
  }
  ASSERT_TRUE(Eventually([&] { return pool.Workers() == 2; })) << pool.Workers() << " workers";
  EXPECT_EQ(ran_on.size(), 1u);

  // The kept workers stay however long nothing comes.
  clock.Advance(10min);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(pool.Workers(), 2u);
}

TEST(WorkerPool, ATaskHandedOverAsTheTimeRunsOutIsNotLost) {
  common::FakeClock clock;
  WorkerPool pool(clock, /*idle_kept=*/0, /*idle_timeout=*/1s);
  for (int round = 0; round < 200; ++round) {
    std::atomic<bool> done{false};
    pool.Submit([&] { done = true; });
    ASSERT_TRUE(Eventually([&] { return done.load(); })) << round;
    // Let the idle worker's time run out while the next task is on its way.
    std::thread advance([&] { clock.Advance(1s); });
    std::atomic<bool> second{false};
    pool.Submit([&] { second = true; });
    advance.join();
    ASSERT_TRUE(Eventually([&] { return second.load(); })) << round;
  }
  ASSERT_TRUE(Eventually([&] {
    clock.Advance(1s);
    return pool.Workers() == 0;
  }));
}

}  // namespace
}  // namespace varnod::webengine
