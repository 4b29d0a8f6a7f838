/*
 * Checks on which thread submitted work runs, before and after Join, by comparing thread ids
 * inside the work with the id of the submitting callback. InReactor supplies the running reactor
 * that a parked Submit needs to receive its completion.
 */
#include "motionhost/internal/extras/aio_executor/aio_executor.h"

#include <pthread.h>

#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

namespace zelto::aio_executor {
namespace {

// Runs `fn` as a reactor callback and stops the reactor after it.
void InReactor(reactor::Reactor& r, const std::function<void()>& fn) {
  // Capturing by reference works because Run returns before this function does. A failed ASSERT
  // inside fn leaves just fn, so End is still reached and the reactor stops.
  r.RegisterCallback([&](double) {
    fn();
    r.End();
    return value::Value();
  });
  ASSERT_TRUE(r.Run());
}

TEST(AioExecutor, WorkRunsOnTheNamedThreadAndFailuresComeBackAsErrors) {
  auto r = reactor::Reactor::New();
  Executor ex(r.get(), "a_very_long_executor_name");
  EXPECT_EQ(ex.ThreadName(), "a_very_long_exe");
  InReactor(*r, [&] {
    const auto caller = std::this_thread::get_id();
    auto name = ex.Submit([&]() -> common::Result<value::Value> {
      // EXPECT is used because ASSERT needs a function returning void, and this lambda returns a
      // result.
      EXPECT_NE(std::this_thread::get_id(), caller);
      char buf[32] = {};
      pthread_getname_np(pthread_self(), buf, sizeof buf);
      return value::Value(std::string(buf));
    });
    ASSERT_TRUE(name);
    EXPECT_EQ(*name, value::Value("a_very_long_exe"));
    auto failed = ex.Submit([]() -> common::Result<value::Value> { throw std::runtime_error("disk gone"); });
    ASSERT_FALSE(failed);
    EXPECT_NE(failed.error().Message().find("disk gone"), std::string::npos);
    // The executor keeps serving after a failure.
    auto later = ex.Submit([]() -> common::Result<value::Value> { return value::Value(42); });
    ASSERT_TRUE(later);
    EXPECT_EQ(*later, value::Value(42));
  });
}

TEST(AioExecutor, AfterJoinWorkRunsInTheCaller) {
  auto r = reactor::Reactor::New();
  Executor ex(r.get(), "joined");
  // The reactor is not running yet: stopping the thread uses the slot and done_, not a completion.
  ex.Join();
  ex.Join();  // a second join does nothing
  InReactor(*r, [&] {
    const auto caller = std::this_thread::get_id();
    auto v = ex.Submit([&]() -> common::Result<value::Value> {
      EXPECT_EQ(std::this_thread::get_id(), caller);
      return value::Value(7);
    });
    ASSERT_TRUE(v);
    EXPECT_EQ(*v, value::Value(7));
  });
}

}  // namespace
}  // namespace zelto::aio_executor
