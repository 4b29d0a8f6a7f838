#include "common/sync.h"

#include <pthread.h>

#include <atomic>
#include <chrono>

#include <gtest/gtest.h>

#include "common/clock.h"

namespace common {
namespace {

using namespace std::chrono_literals;

TEST(Channel, BoundedFifoWithCloseAndTimeouts) {
  Channel<int> ch(2);
  EXPECT_TRUE(ch.TrySend(1));
  EXPECT_TRUE(ch.Send(2));
  EXPECT_FALSE(ch.TrySend(3));        // full
  EXPECT_FALSE(ch.SendFor(3, 1ms));   // still full
  EXPECT_EQ(ch.Recv(), 1);
  EXPECT_TRUE(ch.SendFor(3, 1ms));
  ch.Close();
  EXPECT_FALSE(ch.Send(4));           // closed
  EXPECT_EQ(ch.Recv(), 2);            // drains what is left
  EXPECT_EQ(ch.RecvFor(1ms), 3);
  EXPECT_EQ(ch.Recv(), std::nullopt);  // then reports the end
  Channel<int> empty(1);
  EXPECT_EQ(empty.RecvFor(1ms), std::nullopt);
  EXPECT_EQ(empty.TryRecv(), std::nullopt);
}

TEST(Channel, HandsValuesBetweenThreadsInOrder) {
  Channel<int> ch(4);
  constexpr int kCount = 10000;
  std::thread producer([&] {
    for (int i = 0; i < kCount; ++i) ch.Send(i);
    ch.Close();
  });
  int expected = 0;
  while (auto v = ch.Recv()) {
    EXPECT_EQ(*v, expected++);
  }
  producer.join();
  EXPECT_EQ(expected, kCount);
}

TEST(Sync, SignalAndWaitGroup) {
  Signal s;
  EXPECT_FALSE(s.WaitFor(1ms));
  WaitGroup wg;
  std::atomic<int> done{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    wg.Add();
    threads.push_back(std::thread([&] {
      s.Wait();
      ++done;
      wg.Done();
    }));
  }
  s.Fire();
  wg.Wait();
  EXPECT_EQ(done, 4);
  EXPECT_TRUE(s.Fired());
  for (auto& t : threads) t.join();
}

TEST(Sync, ThreadsCarryTheirNameTruncated) {
  std::string seen;
  std::thread t = StartThread("a-very-long-thread-name", [&] {
    char buf[32] = {};
    pthread_getname_np(pthread_self(), buf, sizeof(buf));
    seen = buf;
  });
  t.join();
  EXPECT_EQ(seen, "a-very-long-thr");
}

// A thread's stack overflowing ends in a crash report only when the fault can be handled
// on a stack of its own.
TEST(Sync, ThreadsHaveASignalStackOfTheirOwn) {
  bool present = false;
  StartThread("with-stack", [&] { present = ThreadSignalStack::Present(); }).join();
  EXPECT_TRUE(present);
}

TEST(FakeClock, SleepersWakeOnlyWhenTimeIsAdvanced) {
  FakeClock clock;
  const auto start = clock.Now();
  std::atomic<bool> woke{false};
  std::thread sleeper([&] {
    clock.SleepFor(std::chrono::hours(1));
    woke = true;
  });
  while (clock.Sleepers() == 0) std::this_thread::yield();
  clock.Advance(std::chrono::minutes(59));
  std::this_thread::sleep_for(5ms);
  EXPECT_FALSE(woke);
  EXPECT_EQ(clock.Sleepers(), 1);
  // Its deadline reached, the sleeper counts no longer, though it may not have run yet: a
  // ticker that steps while anyone sleeps must not carry the time on past it.
  clock.Advance(std::chrono::minutes(1));
  EXPECT_EQ(clock.Sleepers(), 0);
  sleeper.join();
  EXPECT_TRUE(woke);
  EXPECT_EQ(clock.Now() - start, std::chrono::hours(1));

  Signal cancel;
  std::thread cancelled([&] { EXPECT_TRUE(clock.SleepFor(std::chrono::hours(1), &cancel)); });
  while (clock.Sleepers() == 0) std::this_thread::yield();
  cancel.Fire();
  cancelled.join();
}

TEST(FakeClock, AutoAdvanceRunsSleepsAtOnce) {
  FakeClock clock(Clock::WallTime(std::chrono::seconds(1000)), true);
  for (int i = 0; i < 24; ++i) clock.SleepFor(std::chrono::hours(1));
  EXPECT_EQ(clock.WallNow(), Clock::WallTime(std::chrono::seconds(1000) + std::chrono::hours(24)));
}

}  // namespace
}  // namespace common
