// The server's stop: its steps on a signal, their shared deadline, and a step that
// overruns it.
#include "server/core/modframe/stop.h"

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace varnod::modframe {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The steps are the process's own, so each case runs in a child of its own (a death
// test), which also lets the signal end it.
class StopTest : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

std::string ReadAll(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// SIGTERM runs every step, in order, each with the one deadline, and then ends the
// process by that signal.
TEST_F(StopTest, ASignalRunsTheStepsInOrderThenEndsTheProcessByIt) {
  // The death test's child runs this test again from its start: it takes the parent's
  // file name from the environment.
  const char* given = std::getenv("STOP_TEST_RECORD");
  const std::string record =
      given != nullptr ? given : ::testing::TempDir() + "stop-steps-" + std::to_string(::getpid());
  if (given == nullptr) {
    ::setenv("STOP_TEST_RECORD", record.c_str(), 1);
    std::filesystem::remove(record);
  }
  EXPECT_EXIT(
      {
        HandleStopSignals();
        const auto before = Clock::now();
        for (const char* name : {"first", "second"}) {
          OnStop(name, [record, before, name](Clock::time_point deadline) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - before).count();
            std::ofstream(record, std::ios::app) << name << " " << (left > 2000 && left <= 3500 ? "ok" : "bad") << "\n";
          });
        }
        ::kill(::getpid(), SIGTERM);
        for (;;) ::pause();
      },
      ::testing::KilledBySignal(SIGTERM), "");
  EXPECT_EQ(ReadAll(record), "first ok\nsecond ok\n");
  std::filesystem::remove(record);
}

// A step that does not return within the deadline does not hold the exit: the process
// still ends by the signal, shortly after the deadline and its grace.
TEST_F(StopTest, AStepThatOverrunsTheDeadlineDoesNotHoldTheExit) {
  EXPECT_EXIT(
      {
        HandleStopSignals();
        OnStop("stuck", [](Clock::time_point) { std::this_thread::sleep_for(1h); });
        ::kill(::getpid(), SIGINT);
        // Ended by the stop within its deadline and grace, or by this alarm.
        std::this_thread::sleep_for(kStopDeadline + kStopGrace + 5s);
        std::_Exit(3);
      },
      ::testing::KilledBySignal(SIGINT), "");
}

TEST(StopSteps, ReturnFalseWhenAStepOverruns) {
  // The step outlives the call it overran.
  auto release = std::make_shared<std::atomic<bool>>(false);
  OnStop("slow", [release](Clock::time_point) {
    while (!*release) std::this_thread::sleep_for(5ms);
  });
  const auto started = Clock::now();
  EXPECT_FALSE(RunStopSteps(SIGTERM, 100ms));
  EXPECT_LT(Clock::now() - started, 100ms + kStopGrace + 2s);
  *release = true;
}

}  // namespace
}  // namespace varnod::modframe
